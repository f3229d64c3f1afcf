/*
 * Tests the chart's scale arithmetic (tick steps, SI-prefixed labels, automatic ranges, mapping
 * between values and pixels, clipping, text export) and then the TSimpleChart widget built on it,
 * plus the TKeepOnScreen event filter. The free functions are tested with hand-made axes, series
 * lists and plot rectangles. The widget tests add series by pointer, set axis fields directly, and
 * check the image that RenderPicture returns, the drawn label rectangles, the clipboard and
 * written files. A ScriptedMessageResponder counts every warning box without waiting for an
 * answer.
 */
#include "widgets/SimpleChart.h"
#include "core/IniFile.h"
#include "platform/MessageBoxes.h"
#include "support/FullDisk.h"
#include "support/TestSupport.h"
#include "widgets/ChartScale.h"
#include "widgets/OnScreen.h"

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace qvt;

namespace {

// Builds each series through AddXY, so any ordering AddXY applies to a sorted series also applies
// here; visibility is set only after all points are in.
TChartSeries Series(std::initializer_list<TChartPoint> points, bool visible = true)
{
    TChartSeries s;
    for (const TChartPoint& p : points)
        s.AddXY(p.x, p.y);
    s.Visible = visible;
    return s;
}

} // namespace

TEST(ChartScale, TickStepFollowsTheSpan)
{
    // A span of 0.37 gets step 0.1, which gives 3.7 intervals; a span of 37 gets step 10, the same
    // 3.7 intervals one decade higher.
    EXPECT_DOUBLE_EQ(CalcTickStep(0.0, 0.37).Step, 0.1);
    EXPECT_DOUBLE_EQ(CalcTickStep(0.0, 37.0).Step, 10.0);
    EXPECT_DOUBLE_EQ(CalcTickStep(0.0, 2.0).Step, 0.1);
    // 2000 and 1999 sit on either side of a boundary: at 2000 the step is 1000, and one unit lower
    // it drops a decade to 100.
    EXPECT_DOUBLE_EQ(CalcTickStep(0.0, 2000.0).Step, 1000.0);
    EXPECT_DOUBLE_EQ(CalcTickStep(0.0, 1999.0).Step, 100.0);

    // The first tick is the first multiple of 0.1 at or above 0.03, so the ticks are 0.1, 0.2, 0.3
    // and 0.4, four in all.
    const TTickStep shifted = CalcTickStep(0.03, 0.4);
    EXPECT_DOUBLE_EQ(shifted.First, 0.1);
    EXPECT_DOUBLE_EQ(shifted.Last, 0.4);
    EXPECT_EQ(TickValues(shifted).size(), 4u);

    // From -0.5 to 0.5 in steps of 0.1 gives 11 ticks, and the sixth is compared exactly rather
    // than within a tolerance.
    const std::vector<double> ticks = TickValues(CalcTickStep(-0.5, 0.5));
    ASSERT_EQ(ticks.size(), 11u);
    EXPECT_DOUBLE_EQ(ticks.front(), -0.5);
    EXPECT_EQ(ticks[5], 0.0); // exactly zero, not a rounding residue
    EXPECT_NEAR(ticks.back(), 0.5, 1e-12);

    // A zero span has no step, and the tick list still holds both ends, here 3 and 3.
    const TTickStep flat = CalcTickStep(3.0, 3.0);
    EXPECT_EQ(flat.Step, 0.0);
    EXPECT_EQ(TickValues(flat), (std::vector<double>{3.0, 3.0}));

    // A reversed fixed range still ends.
    EXPECT_DOUBLE_EQ(CalcTickStep(1.0, -1.0).Step, 0.1);
}

TEST(ChartScale, LabelsUseSIPrefixesAndDigitRows)
{
    // A value with no prefix keeps a trailing space where the prefix would go, as "5 " shows. Zero
    // alone is printed bare, and a value beyond G keeps G with an exponent in front of it.
    EXPECT_EQ(FormatSIValue(0.00123), QString::fromUtf8("1.23m"));
    EXPECT_EQ(FormatSIValue(1234567), "1.235M");
    EXPECT_EQ(FormatSIValue(5), "5 ");
    EXPECT_EQ(FormatSIValue(0.5), "500m");
    EXPECT_EQ(FormatSIValue(0), "0");
    EXPECT_EQ(FormatSIValue(-2500), "-2.5k");
    EXPECT_EQ(FormatSIValue(12340), "12.34k");
    EXPECT_EQ(FormatSIValue(2345678000.0), "2.346G");
    EXPECT_EQ(FormatSIValue(2345.678e9), "2345.7G");
    EXPECT_EQ(FormatSIValue(2.5e-6), QString::fromUtf8("2.5µ"));
    EXPECT_EQ(FormatSIValue(1e15), "1.0000E6G");
    // Each of these prints four digits after the point, whatever the integer part.
    EXPECT_EQ(FormatSIValueDigits(4, 12.3456789), "12.3457 ");
    EXPECT_EQ(FormatSIValueDigits(4, 123.456789), "123.4568 ");
    EXPECT_EQ(FormatSIValueDigits(4, 1.23456789), "1.2346 ");

    EXPECT_EQ(LabelDigits({0.0, 1.0, 0.1}), 4);
    EXPECT_EQ(LabelDigits({0.0, 1000.0, 100.0}), 4);
    EXPECT_EQ(LabelDigits({0.0, 100000.0, 10000.0}), 6);
    EXPECT_EQ(LabelDigits({0.0, 1e7, 1e6}), 0);

    // Decade labels print up to two decimals of the exponent, so 1.234 becomes "10^1.23".
    EXPECT_EQ(DecadeLabel(-3.0), "10^-3");
    EXPECT_EQ(DecadeLabel(1.234), "10^1.23");
    EXPECT_EQ(DecadeLabel(0.0), "10^0");
}

TEST(ChartScale, AutoScalesLinearAxesFromTheData)
{
    TChartAxis x, y;
    TChartSeries empty;
    TChartSeries visible = Series({{0, -1}, {10, 3}});
    TChartSeries hidden = Series({{20, 100}}, false);

    // No visible series with points: nothing to scale from.
    TChartSeriesList list{&empty, &hidden};
    // -1 means no series is visible with points, so the axes keep their default range, -0.5 to
    // 0.5.
    EXPECT_EQ(ReferenceSeries(list), -1);
    AutoScaleAxes(x, y, list);
    EXPECT_EQ(x.Min, -0.5);
    EXPECT_EQ(y.Max, 0.5);

    // x over all series, y over the visible ones, both widened by 5 %.
    list = {&empty, &hidden, &visible};
    // The reference is the index of the first visible series that has points, here 2.
    EXPECT_EQ(ReferenceSeries(list), 2);
    AutoScaleAxes(x, y, list);
    // x spans 0 to 20 over all three series including the hidden one, and 5 % of that span is 1,
    // giving -1 to 21. y spans -1 to 3 over the visible series only, and 5 % of 4 is 0.2, giving
    // -1.2 to 3.2.
    EXPECT_DOUBLE_EQ(x.Min, -1.0);
    EXPECT_DOUBLE_EQ(x.Max, 21.0);
    EXPECT_DOUBLE_EQ(y.Min, -1.2);
    EXPECT_DOUBLE_EQ(y.Max, 3.2);

    // A fixed axis keeps its range.
    TChartAxis fixed;
    fixed.AutoScale = false;
    AutoScaleAxes(fixed, y, list);
    EXPECT_EQ(fixed.Min, -0.5);

    // A single point: zero span, everything on the left/bottom edge.
    TChartSeries single = Series({{2, 5}});
    list = {&single};
    // With a zero span nothing is widened, so the one point maps to the plot's left edge (10) and
    // its bottom edge (220).
    AutoScaleAxes(x, y, list);
    EXPECT_EQ(x.Min, 2.0);
    EXPECT_EQ(x.Max, 2.0);
    const TPlotRect plot{10, 20, 110, 220};
    EXPECT_EQ(XToPixel(x, plot, 2.0), 10);
    EXPECT_EQ(YToPixel(y, plot, 5.0), 220);
}

TEST(ChartScale, AutoScalesLogAxesToWholeDecadesAroundTheData)
{
    TChartAxis x, y;
    x.LinLog = y.LinLog = atLog;
    TChartSeries s = Series({{10, 0.2}, {1000, 50}});
    TChartSeriesList list{&s};
    // The range is in decades: the x data 10 to 1000 gives 0 to 4, and the y data 0.2 to 50 gives
    // -1 to 3.
    AutoScaleAxes(x, y, list);
    EXPECT_EQ(x.Min, 0.0);
    EXPECT_EQ(x.Max, 4.0);
    EXPECT_EQ(y.Min, -1.0);
    EXPECT_EQ(y.Max, 3.0);

    // Below 1 the lower decade still lies below the smallest value.
    TChartSeries small = Series({{0.03, 1}, {0.5, 1}});
    list = {&small};
    AutoScaleAxes(x, y, list);
    EXPECT_EQ(x.Min, -2.0);
    EXPECT_EQ(x.Max, 1.0);

    // A hidden non-positive x makes the lower end a hundredth of the upper.
    TChartSeries hidden = Series({{-5, 1}}, false);
    list = {&s, &hidden};
    // The hidden -5 takes the lower end to a hundredth of the largest x: 1000 / 100 = 10, which is
    // decade 1. The upper end stays at 4.
    AutoScaleAxes(x, y, list);
    EXPECT_EQ(x.Min, 1.0);
    EXPECT_EQ(x.Max, 4.0);
}

TEST(ChartScale, MapsValuesToPixelsAndBack)
{
    const TPlotRect plot{10, 20, 110, 220};
    TChartAxis lin;
    lin.Min = 0;
    lin.Max = 10;
    // The rectangle runs 10 to 110 across and 20 to 220 down. The value 5 of 0..10 lands halfway:
    // 10 + 50 = 60 across, and 220 - 100 = 120 down, because y grows upward.
    EXPECT_EQ(XToPixel(lin, plot, 5), 60);
    EXPECT_EQ(YToPixel(lin, plot, 5), 120);
    EXPECT_EQ(YToPixel(lin, plot, 0), 220);
    EXPECT_DOUBLE_EQ(PixelToX(lin, plot, 60), 5.0);
    EXPECT_DOUBLE_EQ(PixelToY(lin, plot, 120), 5.0);
    // A value far outside the range is clamped to 10000000 instead of overflowing an int.
    EXPECT_EQ(XToPixel(lin, plot, 1e300), 10000000); // clamped, no overflow

    TChartAxis log;
    log.LinLog = atLog;
    log.Min = 0;
    log.Max = 2;
    // On a log axis from decade 0 to 2, the value 10 is decade 1, the middle, so it lands at pixel
    // 60.
    EXPECT_EQ(XToPixel(log, plot, 10), 60);
    EXPECT_NEAR(PixelToX(log, plot, 60), 10.0, 1e-12);

    const TPlotRect r = CalcPlotRect({0, 0, 300, 200}, 40, 12, false, 16, true, 14, true, 14);
    EXPECT_EQ(r.Left, 63);
    EXPECT_EQ(r.Right, 277);
    EXPECT_EQ(r.Top, 15);
    EXPECT_EQ(r.Bottom, 165);
    // With the first flag set and the other two cleared, the plot's top moves from 15 to 36.
    EXPECT_EQ(CalcPlotRect({0, 0, 300, 200}, 40, 12, true, 16, false, 14, false, 14).Top, 36);
}

TEST(ChartScale, ClipsSegmentsToFixedRangesOnly)
{
    TChartAxis x, y;
    x.AutoScale = false;
    x.Min = 0;
    x.Max = 10;
    TChartPoint a{-10, 0}, b{10, 20};
    EXPECT_FALSE(PointInRange(x, y, a));
    EXPECT_TRUE(PointInRange(x, y, b));
    // Only the fixed x range clips, because y is still automatic. The line from (-10,0) to (10,20)
    // meets x = 0 at y = 10, and b already lies inside, so b is unchanged.
    ASSERT_TRUE(ClipSegment(x, y, a, b));
    EXPECT_DOUBLE_EQ(a.x, 0.0);
    EXPECT_DOUBLE_EQ(a.y, 10.0);
    EXPECT_DOUBLE_EQ(b.x, 10.0);
    EXPECT_DOUBLE_EQ(b.y, 20.0);

    TChartPoint c{20, 0}, d{30, 5};
    // Both ends lie beyond x = 10, so nothing is left to draw and the call returns false.
    EXPECT_FALSE(ClipSegment(x, y, c, d));

    // A fixed log axis holds decades.
    TChartAxis logX;
    logX.LinLog = atLog;
    logX.AutoScale = false;
    logX.Min = 0;
    logX.Max = 2;
    // A fixed log range of decades 0 to 2 holds values from 1 to 100, so 50 is inside and 500 is
    // not.
    EXPECT_TRUE(PointInRange(logX, y, {50, 0}));
    EXPECT_FALSE(PointInRange(logX, y, {500, 0}));

    TChartSeries sorted;
    sorted.SortByX = true;
    // SortByX makes AddXY insert each point in x order, so the points added as 3, 1, 2 read back
    // as 1, 2, 3.
    sorted.AddXY(3, 1);
    sorted.AddXY(1, 2);
    sorted.AddXY(2, 3);
    EXPECT_EQ(sorted.Points(0).x, 1.0);
    EXPECT_EQ(sorted.Points(2).x, 3.0);
}

TEST(ChartScale, ExportsSeriesAsDelimitedText)
{
    // An empty series list gives an empty text, with not even the header line.
    EXPECT_EQ(ChartDataText({}, "\t", "# h", true), "");

    TChartSeries a = Series({{1, 0.5}, {2, 0.1 + 0.2}});
    TChartSeries b = Series({{1, 1.0 / 3.0}, {2, 2e-5}});
    TChartSeriesList shared{&a, &b};
    // When all series share their x values index by index, one x column leads and each series adds
    // its y. Rows are joined by CRLF with no line ending after the last row, and 0.1 + 0.2 comes
    // out as 0.3.
    EXPECT_EQ(ChartDataText(shared, "\t", "# test", true), "# test\r\n1\t0.5\t0.333333333\r\n2\t0.3\t2E-5");
    EXPECT_EQ(ChartDataText(shared, "\t", "", false), "0.5\t0.333333333\r\n0.3\t2E-5");
    TChartSeriesList third{&b, &a};
    EXPECT_EQ(ChartDataText(third, " ", "", false), "0.333333333333333 0.5\r\n2E-5 0.3");

    // Different lengths: each series brings its own x, the shorter is padded.
    TChartSeries longer = Series({{1, 10}, {2, 20}});
    TChartSeries shorter = Series({{1, 0.1}});
    TChartSeriesList padded{&longer, &shorter};
    // With different lengths, each series brings its own x column, and the missing rows of the
    // shorter series are filled with 0,0. Without x, an empty field still leads each row.
    EXPECT_EQ(ChartDataText(padded, ",", "", true), "1,10,1,0.1\r\n2,20,0,0");
    EXPECT_EQ(ChartDataText(padded, ",", "", false), ",10,0.1\r\n,20,0");
    TChartSeriesList reversed{&shorter, &longer};
    EXPECT_EQ(ChartDataText(reversed, ",", "", true), "1,0.1,1,10\r\n0,0,2,20");
    EXPECT_EQ(ChartDataText(reversed, ",", "", false), ",0.1,10\r\n,0,20");

    // The same x values but not at the same index are no shared x either.
    TChartSeries other = Series({{2, 7}, {1, 8}});
    TChartSeriesList unshared{&longer, &other};
    EXPECT_EQ(ChartDataText(unshared, ";", "", true), "1;10;2;7\r\n2;20;1;8");
}

TEST(SimpleChart, SavesAndCopiesTheExport)
{
    qvt::test::TempDir dir;
    TSimpleChart chart;
    EXPECT_FALSE(chart.SaveDataToFile(dir.Path() + "none.txt", "\t", true, ""));
    EXPECT_FALSE(QFile::exists(dir.Path() + "none.txt"));

    TChartSeries s = Series({{1, 2}, {3, 4.5}});
    chart.AddSeries(&s);
    ASSERT_TRUE(chart.SaveDataToFile(dir.Path() + "data.txt", "\t", true, QString::fromUtf8("# x/µm")));
    // The header's µ is written as the single byte B5, as in Latin-1.
    EXPECT_EQ(dir.ReadFile("data.txt"), QByteArray("# x/\xB5m\r\n1\t2\r\n3\t4.5"));

    chart.CopyDataToClipboard(",", "", false);
    // The clipboard gets the same text as the file, here with the y values only.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "2\r\n4.5");

    // A full disk: the export fails and the file saved before stays whole.
    const QString path = dir.Path() + "data.txt";
    TChartSeries more = Series({{5, 6}});
    chart.AddSeries(&more);
    {
        // Inside this scope every write to `path` fails. The file saved earlier must keep its old
        // bytes, and no hidden temporary file may be left in the folder.
        const qvt::test::FullDisk full([path](const QString& written) { return written == path; });
        EXPECT_FALSE(chart.SaveDataToFile(path, "\t", true, ""));
    }
    EXPECT_EQ(dir.ReadFile("data.txt"), QByteArray("# x/\xB5m\r\n1\t2\r\n3\t4.5"));
    EXPECT_TRUE(qvt::test::HiddenFiles(dir.Path()).isEmpty()) << "a temporary file was left";
}

TEST(KeepOnScreen, AWindowMovedOntoTheScreenKeepsItsStoredPlace)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    qvt::test::TempDir dir;
    // The stored place lies well beyond the bottom-right of the available area, so the filter must
    // bring the window back on screen.
    const QPoint stored(area.right() + 900, area.bottom() + 700);
    TQVTIniFile ini(dir.WriteFile(
        "places.ini",
        QString("[Tool]\r\nFormPosLeft=%1\r\nFormPosTop=%2\r\n").arg(stored.x()).arg(stored.y()).toLatin1()));
    TKeepOnScreen keep;
    qApp->installEventFilter(&keep);
    QWidget window;
    window.resize(200, 100);
    window.move(stored);
    window.show();
    // The result is not checked here; the assertion after the filter is removed reports the
    // failure instead.
    qvt::test::PumpUntil([&] { return area.contains(window.frameGeometry()); }, 5000);
    qApp->removeEventFilter(&keep);
    ASSERT_TRUE(area.contains(window.frameGeometry()));
    // The window's exit writes where it stands: the screen's place, not the operator's.
    ini.WriteInteger("Tool", "FormPosLeft", window.x());
    ini.WriteInteger("Tool", "FormPosTop", window.y());
    // Writing the position the filter produced still reads back as the place stored before.
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosLeft", 0), stored.x());
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosTop", 0), stored.y());
    // Moved by the operator, it is kept.
    window.move(area.topLeft() + QPoint(7, 9));
    ini.WriteInteger("Tool", "FormPosLeft", window.x());
    ini.WriteInteger("Tool", "FormPosTop", window.y());
    // A move made through move() after the filter was removed is written and read back as it is.
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosLeft", 0), area.left() + 7);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosTop", 0), area.top() + 9);
}

TEST(SimpleChart, WarnsAboutNonPositiveValuesOnLogAxes)
{
    ScriptedMessageResponder responder;
    TSimpleChart chart;
    TChartSeries s = Series({{1, 0}, {10, 5}});
    chart.AddSeries(&s);

    // A zero y: one warning, then the chart is drawn linear.
    chart.YAxis.LinLog = atLog;
    chart.RenderPicture();
    chart.RenderPicture();
    // Handling events before counting makes sure a box shown through the event queue is counted
    // too; the second render must not add another.
    QCoreApplication::processEvents();
    ASSERT_EQ(responder.Texts().size(), 1);
    EXPECT_EQ(responder.LastText(), "Please make shure all y-values are strictly positive\rfor logarithmic scale!");
    EXPECT_EQ(chart.YAxis.LinLog, atLin);
    // Once the axis is linear, y spans 0 to 5, and 5 % of 5 widens the top to 5.25.
    EXPECT_DOUBLE_EQ(chart.YAxis.Max, 5.25);

    // A negative x: the warning, no scaling, and not again on every repaint.
    responder.Clear();
    TChartSeries negative = Series({{-1, 1}, {10, 5}});
    chart.SeriesList = {&negative};
    chart.XAxis.LinLog = atLog;
    chart.XAxis.Min = -7;
    chart.RenderPicture();
    chart.RenderPicture();
    QCoreApplication::processEvents();
    ASSERT_EQ(responder.Texts().size(), 1);
    EXPECT_EQ(responder.LastText(), "Please make shure all x-values are strictly positive\rfor logarithmic scale!");
    // The x axis keeps its own Min of -7, which shows it was not scaled.
    EXPECT_EQ(chart.XAxis.Min, -7.0);
}

TEST(SimpleChart, PaintsEveryStyleOffscreen)
{
    ScriptedMessageResponder responder;
    TSimpleChart chart;
    // A new chart is 300 by 200 pixels, and grab() paints it at that size.
    EXPECT_EQ(chart.width(), 300);
    EXPECT_EQ(chart.height(), 200);
    chart.Title.Visible = true;
    chart.XAxis.LinLog = atLog;

    TChartSeries line = Series({{1, -2}, {10, 3}, {100, 1}});
    line.Color = Qt::red;
    line.Width = 2;
    TChartSeries cross = Series({{2, 0}, {20, 1}});
    cross.Style = ssCross;
    TChartSeries dots = Series({{5, 2}});
    dots.Style = ssPoint;
    chart.AddSeries(&line);
    chart.AddSeries(&cross);
    chart.AddSeries(&dots);

    const QImage shown = chart.grab().toImage();
    EXPECT_EQ(shown.size(), QSize(300, 200));
    const QImage& picture = chart.Picture();
    ASSERT_FALSE(picture.isNull());
    const TPlotRect plot = chart.PlotRect();
    EXPECT_LT(plot.Left, plot.Right);
    EXPECT_LT(plot.Top, plot.Bottom);
    // The frame's left edge and the single point are both drawn black. All x values are positive
    // on the log axis, so no warning comes.
    EXPECT_EQ(picture.pixelColor(plot.Left, (plot.Top + plot.Bottom) / 2), QColor(Qt::black));
    const QPoint dot(chart.XToPixel(5), chart.YToPixel(2));
    EXPECT_EQ(picture.pixelColor(dot), QColor(Qt::black));
    EXPECT_TRUE(responder.Texts().isEmpty());

    // Fixed ranges that cut the line, and an empty chart, draw as well.
    chart.XAxis.AutoScale = false;
    chart.XAxis.Min = 0.5;
    chart.XAxis.Max = 1.5;
    chart.YAxis.AutoScale = false;
    chart.YAxis.Min = 0;
    chart.YAxis.Max = 2;
    // Fixed ranges that cut the line, and an empty list, must still give a picture.
    EXPECT_FALSE(chart.RenderPicture().isNull());
    chart.SeriesList.clear();
    EXPECT_FALSE(chart.RenderPicture().isNull());
    chart.CopyToClipboard();
}

TEST(SimpleChart, TickLabelsReadRightAtEveryScale)
{
    // A value a hair below a whole one is that whole one, not 1000 of the prefix below.
    EXPECT_EQ(FormatSIValue(0.99999999), "1 ");
    // Rounding comes before the prefix is chosen, so 0.99999999 reads "1 " and not "1000m".
    EXPECT_EQ(FormatSIValueDigits(4, 0.99999999), "1 ");
    EXPECT_EQ(FormatSIValue(-0.99999999e-6), QString::fromUtf8("-1µ"));
    EXPECT_EQ(FormatSIValue(999.4), "999.4 ");
    // An axis in nm counts in nm: 0.1 nm is "0.1", not "100m" (milli-nanometres).
    EXPECT_TRUE(UnitHasPrefix("nm"));
    EXPECT_TRUE(UnitHasPrefix(QString::fromUtf8("µs")));
    EXPECT_TRUE(UnitHasPrefix("kHz"));
    EXPECT_FALSE(UnitHasPrefix("m"));
    EXPECT_FALSE(UnitHasPrefix("s"));
    EXPECT_FALSE(UnitHasPrefix("min"));
    EXPECT_FALSE(UnitHasPrefix("deg"));
    // Without the prefix flag, the label keeps the axis unit's own scale: 0.1 stays "0.1" instead
    // of becoming "100m".
    EXPECT_EQ(TickLabel({0.0, 1.0, 0.1}, 0.1, false), "0.1");
    EXPECT_EQ(TickLabel({0.0, 1.0, 0.1}, -0.99999999, false), "-1");
    EXPECT_EQ(TickLabel({0.0, 1.0, 0.1}, 0.1, true), "100m");

    // The spectroscopy plot: 256 pixels over 123 µs and over 0..1 nm.
    TSimpleChart chart;
    chart.resize(256, 256);
    TChartSeries s = Series({{0.0, 0.0}, {123e-6, 1.0}});
    chart.AddSeries(&s);
    chart.XAxis.AutoScale = false;
    chart.XAxis.Min = 0.0;
    chart.XAxis.Max = 123e-6;
    chart.YAxis.AutoScale = false;
    chart.YAxis.Min = -0.02;
    // The top lies just above 1, so the last y label must round to "1 " and not show 1000 of a
    // smaller prefix.
    chart.YAxis.Max = 1.0000000001;
    chart.RenderPicture();
    // For each axis: at least two labels, none with "1000" in it, and no two label rectangles
    // overlapping.
    const auto check = [](const std::vector<TSimpleChart::TDrawnLabel>& labels, const char* axis) {
        ASSERT_GE(labels.size(), 2u) << axis;
        for (size_t i = 0; i < labels.size(); ++i) {
            EXPECT_FALSE(labels[i].Text.contains("1000")) << axis << " " << labels[i].Text.toStdString();
            for (size_t j = i + 1; j < labels.size(); ++j)
                EXPECT_FALSE(labels[i].Rect.intersects(labels[j].Rect))
                    << axis << ": " << labels[i].Text.toStdString() << " runs into " << labels[j].Text.toStdString();
        }
    };
    check(chart.XLabels(), "x");
    check(chart.YLabels(), "y");
    EXPECT_EQ(chart.YLabels().back().Text, "1 ");
    EXPECT_TRUE(chart.XLabels().front().Text == "0");
}

namespace qvt {
namespace {

// A plot whose axes end at the data's own extremes (as the spectroscopy plot
// sets them) shows its highest and lowest points inside the frame, clear of
// its line, and the fit's end markers as 8 x 8 squares.
TEST(SimpleChart, ExtremePointsAndMarkersAreDrawnInsideTheFrame)
{
    TSimpleChart chart;
    chart.resize(300, 200);
    chart.BackColor = Qt::white;
    // The axes end exactly at the data's extremes (0 and 400 across, 0.5 and 42.4 up), so the
    // extreme points sit on the range limits.
    TChartSeries dots = Series({{0.0, 1.0}, {100.0, 42.4}, {200.0, 31.6}, {400.0, 0.5}});
    dots.Style = ssPoint;
    dots.Color = Qt::blue;
    dots.Width = 1;
    chart.AddSeries(&dots);
    chart.XAxis.AutoScale = false;
    chart.YAxis.AutoScale = false;
    chart.XAxis.Min = 0.0;
    chart.XAxis.Max = 400.0;
    chart.YAxis.Min = 0.5;
    chart.YAxis.Max = 42.4;
    const QImage& picture = chart.RenderPicture();
    const TPlotRect frame = chart.PlotRect();
    const QPoint top(chart.XToPixel(100.0), chart.YToPixel(42.4));
    const QPoint bottom(chart.XToPixel(400.0), chart.YToPixel(0.5));
    const QPoint left(chart.XToPixel(0.0), chart.YToPixel(1.0));
    for (const QPoint& p : {top, bottom, left}) {
        // Each extreme point must lie at least 3 pixels inside the frame on every side and be
        // painted in the series colour.
        EXPECT_GE(p.x() - frame.Left, 3) << p.x() << "," << p.y();
        EXPECT_GE(frame.Right - p.x(), 3) << p.x() << "," << p.y();
        EXPECT_GE(p.y() - frame.Top, 3) << p.x() << "," << p.y();
        EXPECT_GE(frame.Bottom - p.y(), 3) << p.x() << "," << p.y();
        EXPECT_EQ(picture.pixelColor(p), QColor(Qt::blue)) << p.x() << "," << p.y();
    }
    // The highest point stands above its neighbour, not level with the frame.
    EXPECT_LT(top.y(), chart.YToPixel(31.6));
    // The axis still reads true at the pixels the points are drawn on.
    EXPECT_NEAR(chart.PixelToY(top.y()), 42.4, 0.5);

    TChartSeries ends = Series({{200.0, 20.0}});
    ends.Style = ssSquare;
    ends.Color = Qt::black;
    ends.Width = 8;
    chart.SeriesList = {&ends};
    const QImage& marked = chart.RenderPicture();
    const QPoint c(chart.XToPixel(200.0), chart.YToPixel(20.0));
    int wide = 0, tall = 0;
    // The scan runs 8 pixels to either side of the centre, 17 in all, and a marker of width 8
    // covers exactly 8 of them in each direction.
    for (int d = -8; d <= 8; ++d) {
        wide += marked.pixelColor(c.x() + d, c.y()) == QColor(Qt::black);
        tall += marked.pixelColor(c.x(), c.y() + d) == QColor(Qt::black);
    }
    EXPECT_EQ(wide, 8);
    EXPECT_EQ(tall, 8);
    EXPECT_EQ(marked.pixelColor(c.x() - 4, c.y() - 4), QColor(Qt::black)); // a square has corners
}

} // namespace
} // namespace qvt
