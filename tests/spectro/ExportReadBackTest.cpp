// Every text export read back as numpy.loadtxt or a csv reader would: for
// every delimiter and header choice the same numbers and column names come
// back, with negative numbers, labels with blanks and the frequency axes.

#include "support/TableReader.h"

#include "core/ExportText.h"
#include "core/NumberText.h"
#include "lockin/DncExport.h"
#include "lockin/DncSweep.h"
#include "lockin/OsziFrame.h"
#include "spectro/SpektFit.h"
#include "widgets/ChartScale.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qvt {
namespace {

constexpr int Codes = 5; // none, TAB, space, ",", "."

// The numbers came back (to the digits each export writes).
void ExpectColumn(const test::ReadTable& t, size_t column, const std::vector<double>& expected, double relative)
{
    ASSERT_TRUE(t.Error.isEmpty()) << t.Error.toStdString();
    ASSERT_EQ(t.Rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_GT(t.Rows[i].size(), column);
        EXPECT_NEAR(t.Rows[i][column], expected[i], relative * std::abs(expected[i]) + 1e-12) << "row " << i;
    }
}

// Runs every combination of z-noise, the five delimiter codes, header and x axis: 2 × 5 × 2 × 2 =
// 40 files, each read back.
TEST(ExportReadBack, SpectroscopyFilesReadBackWithTheirColumnNames)
{
    TSpektData data;
    const int points = 20;
    for (int i = 0; i < points; ++i) {
        // One row every 2.56e-5 s. Dz, Bias and Ch0 go negative (Bias from i = 6), so signs must
        // survive every delimiter.
        data.Col[TSpektData::Time][i] = i * 2.56e-5;
        data.Col[TSpektData::Frequency][i] = i * 1.907;
        data.Col[TSpektData::Dz][i] = -0.12 * i;
        data.Col[TSpektData::Bias][i] = 0.5 - 0.1 * i;
        data.Col[TSpektData::Ch0][i] = -1.5e-3 * i;
        data.Col[TSpektData::Ch1][i] = 2.0e3 * i;
    }
    for (const bool zNoise : {false, true})
        for (int code = 0; code < Codes; ++code)
            for (const bool header : {false, true})
                for (const bool xAxis : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "z-noise " << zNoise << " delimiter " << code << " header "
                                                    << header << " x " << xAxis);
                    TSpektFileSpec f;
                    f.AllData = true;
                    f.Header = header;
                    f.XAxis = xAxis;
                    f.Delimiter = SaveDelimiter(code);
                    f.Points = points;
                    f.CountCh = 2;
                    f.ZNoise = zNoise;
                    // CountCh is 2, so only the first two labels become columns. "Z sensor" has a
                    // blank, which a space-delimited file must keep together.
                    f.ChannelLabels = {"Error", "Z sensor", "", ""};
                    // The expected names pair dz with nm, Bias with V, Error with V and Z sensor
                    // with nm, so the units follow dz, Bias, then the channels.
                    f.Units = {"nm", "V", "V", "nm", "", ""};
                    const QString text = SpektFileText(data, f);
                    // The header flag tells the reader to take the first line as column names
                    // rather than numbers.
                    const test::ReadTable t = test::ReadBack(text.toLatin1(), test::ReaderDelimiter(code), header);
                    ASSERT_TRUE(t.Error.isEmpty()) << t.Error.toStdString() << "\n" << text.left(300).toStdString();
                    if (header) {
                        // A z-noise file holds amplitude spectra and says so, with their units.
                        QStringList names = zNoise ? QStringList{"Error amplitude (V)", "Z sensor amplitude (nm)"}
                                                   : QStringList{"Error", "Z sensor"};
                        if (xAxis)
                            names = (zNoise ? QStringList{"frequency (Hz)", "dz amplitude (nm)", "Bias amplitude (V)"}
                                            : QStringList{"time", "dz", "Bias"}) +
                                    names;
                        EXPECT_EQ(t.Names, names);
                    }
                    std::vector<double> first, sensor;
                    for (int i = 0; i < points; ++i) {
                        // With the x axis, column 0 is frequency for a z-noise file and time
                        // otherwise. Without it, the first channel leads.
                        first.push_back(xAxis ? data.Col[zNoise ? TSpektData::Frequency : TSpektData::Time][i]
                                              : data.Col[TSpektData::Ch0][i]);
                        sensor.push_back(data.Col[TSpektData::Ch1][i]);
                    }
                    ExpectColumn(t, 0, first, 1e-6);
                    // The axis adds three columns (time or frequency, dz, Bias), so Z sensor moves
                    // from column 1 to 3 + 1 = 4.
                    ExpectColumn(t, xAxis ? 4 : 1, sensor, 1e-6);
                }
}

TEST(ExportReadBack, OscilloscopeFilesSayWhetherTheirAxisIsTimeOrFrequency)
{
    // Only traces 1 to 3 are filled; index 0 stays empty. Samples cycle through -1, 0 and 1 times
    // 1000·k, so trace 2 gives -2000, 0, 2000.
    TOsziBuffers shown{};
    for (int k = 1; k <= 3; ++k) {
        shown[static_cast<size_t>(k)].Count = 16;
        for (int i = 0; i < 16; ++i)
            shown[static_cast<size_t>(k)].Samples[i] = (i % 3 - 1) * 1000 * k;
    }
    // The scale for trace k is factors[k - 1]: trace 2 is checked against factor 0.5.
    const std::array<double, OsziTraceCount> factors{0.001, 0.5, 2.0};
    for (const bool spectrum : {false, true})
        for (int code = 0; code < Codes; ++code)
            for (const bool header : {false, true})
                for (const bool xAxis : {false, true})
                    for (const bool third : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << "spectrum " << spectrum << " delimiter " << code << " header " << header
                                     << " x " << xAxis << " third " << third);
                        TOsziSaveOptions o;
                        o.Delimiter = code;
                        o.Header = header;
                        o.XAxis = xAxis;
                        // The comment is the one line a reader skips, before the names.
                        o.Comment = third;
                        o.CommentText = "tip 7, cantilever B";
                        // A trace without a channel leaves no column, also as the last one.
                        const TOsziCaptions captions{"LIA X", "Error", third ? "Test sine" : ""};
                        const QString text = OsziFrameText(o, captions, shown, factors, 2.56e-5, spectrum);
                        const test::ReadTable t =
                            test::ReadBack(text.toLatin1(), test::ReaderDelimiter(code), header, o.Comment ? 1 : 0);
                        ASSERT_TRUE(t.Error.isEmpty()) << t.Error.toStdString() << "\n" << text.left(200).toStdString();
                        if (header) {
                            QStringList names{"LIA X", "Error"};
                            if (third)
                                names << "Test sine";
                            if (xAxis)
                                names.prepend(spectrum ? "frequency (Hz)" : "time (s)");
                            EXPECT_EQ(t.Names, names);
                        }
                        std::vector<double> x, second;
                        for (int i = 1; i <= 16; ++i) {
                            // Spectrum rows come in pairs sharing a frequency bin. Row i = 3 gives
                            // (2 / 2) / (512 × 2.56e-5) ≈ 76.29 Hz. The time axis starts one tick
                            // in, at 2.56e-5 s.
                            x.push_back(spectrum ? ((i - 1) / 2) / (512 * 2.56e-5) : i * 2.56e-5);
                            second.push_back(shown[2].Samples[i - 1] * 0.5);
                        }
                        if (xAxis)
                            ExpectColumn(t, 0, x, 1e-5);
                        // With the x axis in front, the second trace sits in column 2.
                        ExpectColumn(t, xAxis ? 2 : 1, second, 1e-5);
                    }
    // The long-term record: time in seconds.
    std::vector<TOsziLongTerm::Row> rows(3);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = {i * 2.56e-5, {-1.0 * i, 2.0, -3.5}};
    for (int code = 0; code < Codes; ++code) {
        TOsziSaveOptions o;
        o.Delimiter = code;
        o.Header = true;
        const QString text = OsziLongTermText(o, {"LIA X", "Z sensor", "Test sine"}, rows);
        const test::ReadTable t = test::ReadBack(text.toLatin1(), test::ReaderDelimiter(code), true);
        EXPECT_EQ(t.Names, (QStringList{"time (s)", "LIA X", "Z sensor", "Test sine"})) << code;
        // Column 1 is "LIA X", written as -1.0 × i for rows 0 to 2.
        ExpectColumn(t, 1, {0.0, -1.0, -2.0}, 1e-6);
    }
}

TEST(ExportReadBack, ResonanceAndChartFilesKeepTheirNumbersApart)
{
    TDncCurves curves;
    curves.Allocate(128, 1);
    for (int i = 0; i <= 128; ++i) {
        // The loop fills indices 0 to 128, but the export starts at index 1 (see below).
        curves.Curve(0)[static_cast<size_t>(i)] = 0.0038135 * (i + 1);
        curves.Curve(1)[static_cast<size_t>(i)] = 1.0e-3 * i;
        curves.Phase[static_cast<size_t>(i)] = -120.0 * i; // millidegrees
    }
    for (int code = 0; code < Codes; ++code)
        for (const bool phase : {false, true}) {
            SCOPED_TRACE(testing::Message() << "delimiter " << code << " phase " << phase);
            TDncExportColumns c;
            c.Phase = phase;
            c.Delimiter = SaveDelimiter(code);
            const QByteArray text = DncExportText(curves, 128, 11.71875, 18000.0, c);
            const test::ReadTable t = test::ReadBack(text, test::ReaderDelimiter(code), false);
            std::vector<double> f, newest;
            for (int i = 1; i <= 128; ++i) {
                // Frequencies are i × 11.71875 + 18000, so the first row is 18011.71875, not the
                // start frequency.
                f.push_back(i * 11.71875 + 18000.0);
                newest.push_back(curves.Curve(0)[static_cast<size_t>(i)]);
            }
            ExpectColumn(t, 0, f, 1e-6);
            ExpectColumn(t, phase ? 2 : 1, newest, 1e-6);
            if (phase) {
                ASSERT_GT(t.Rows.size(), 10u);
                // Row 10 is index 11: -120 × 11 = -1320 millidegrees, written as -1.32 degrees.
                EXPECT_NEAR(t.Rows[10][1], -1.32, 1e-9);
            }
            const QString copy = DncClipboardText(curves, 128, 11.71875, 18000.0, SaveDelimiter(code));
            // The clipboard copy has no phase option and is expected to hold curve 0 in column 1.
            ExpectColumn(test::ReadBack(copy.toLatin1(), test::ReaderDelimiter(code), false), 1, newest, 1e-6);
        }

    TChartSeries a, b;
    for (int i = 0; i < 10; ++i) {
        a.AddXY(1000.0 * i, -0.5 * i);
        b.AddXY(1000.0 * i, -2.0e-6 * i);
    }
    for (int code = 0; code < Codes; ++code) {
        // Column 2 is checked against the second series. Its values, down to -1.8e-5, must keep
        // their digits under the 1e-6 relative tolerance.
        const QString text = ChartDataText({&a, &b}, SaveDelimiter(code), QString(), true);
        const test::ReadTable t = test::ReadBack(text.toLatin1(), test::ReaderDelimiter(code), false);
        std::vector<double> y;
        for (int i = 0; i < 10; ++i)
            y.push_back(-2.0e-6 * i);
        ExpectColumn(t, 2, y, 1e-6);
    }
}

TEST(ExportReadBack, ALabelIsQuotedOnlyWhereAReaderWouldSplitIt)
{
    // A label is quoted only when it holds the delimiter, so a tab-separated "Z sensor" stays
    // bare.
    EXPECT_EQ(DelimitedLabel("Z sensor", "\t"), "Z sensor");
    EXPECT_EQ(DelimitedLabel("Z sensor", " "), "\"Z sensor\"");
    EXPECT_EQ(DelimitedLabel("a,b", ","), "\"a,b\"");
    // A label with quotes is always quoted, and its inner quotes are doubled, whatever the
    // delimiter.
    EXPECT_EQ(DelimitedLabel("say \"x\"", "\t"), "\"say \"\"x\"\"\"");
    // The test reader undoes the doubling and splits only at the delimiter outside the quotes.
    EXPECT_EQ(test::SplitFields("\"say \"\"x\"\"\"\t1", "\t"), (QStringList{"say \"x\"", "1"}));
    // The decimal point never separates columns; none keeps numbers apart.
    EXPECT_EQ(SaveDelimiter(DecimalPointDelimiter), "\t");
    // Code 0 ("none") still writes a space, so numbers never run together.
    EXPECT_EQ(SaveDelimiter(0), " ");
}

} // namespace
} // namespace qvt
