/*
 * Turns a finished spectroscopy curve into what the window needs beyond its widgets: a
 * least-squares line over a band of the plot, the slope of a line dragged across it, that slope
 * scaled by the units' prefixes into a sensitivity and sorted by feedback mode, numbered file
 * names, and the text for a file or the clipboard. The functions keep no state of their own; each
 * reads the data table, the plot mapping or a file spec and returns a new value. FitSpektLine
 * selects points by plot pixel but sums their data values, so the TSpektPlot it gets should be the
 * mapping the curve was drawn with.
 */
#include "spectro/SpektFit.h"

#include "core/ExportText.h"
#include "core/NumberText.h"
#include "core/SharedState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvt {

namespace {
// A band narrower than this many pixels is replaced by the left FallbackFraction of the plot
// width.
constexpr double MinFitPixels = 10.0;
constexpr double FallbackFraction = 0.3;
// Numbered names count no higher than this; see SpektFileName.
constexpr int MaxFileNumber = 9999;

// Maps a pixel column back to x as XMin + pixel / XScale, evaluates the line there and turns y
// into a row counted down from YMax. Example: XMin 0, XScale 10, pixel 50 gives x 5; slope 2 and
// intercept 1 give y 11; YMax 20 and YScale 10 give row (20 − 11) × 10 = 90. With XScale 0 every
// column maps to XMin.
int LineEndY(const TSpektPlot& plot, const TSpektFit& fit, double pixel)
{
    const double x = plot.XScale != 0.0 ? plot.XMin + pixel / plot.XScale : plot.XMin;
    return static_cast<int>(Round((plot.YMax - x * fit.Slope - fit.Intercept) * plot.YScale));
}
} // namespace

TSpektFit FitSpektLine(const TSpektData& data, const TSpektPlot& plot, int xColumn, int yColumn, double startFit,
                       double stopFit)
{
    TSpektFit fit;
    // The bounds are fractions of the plot width; a reversed pair is put in order first.
    double a = startFit, b = stopFit;
    if (b < a)
        std::swap(a, b);
    // Each bound is clamped to 0..1 and scaled to pixels: 0.2..0.8 becomes 51..204.
    a = std::max(a, 0.0) * SpektPlotWidth;
    b = std::min(b, 1.0) * SpektPlotWidth;
    // Written negated so a NaN bound also falls back. Example: 0.50..0.52 spans only about 5
    // pixels, so pixels 0..76.5 are fitted instead.
    if (!(a + MinFitPixels <= b)) {
        a = 0.0;
        b = FallbackFraction * SpektPlotWidth;
    }
    // A and B record the band actually used, on a failed fit as well.
    fit.A = a;
    fit.B = b;
    // Column numbers outside 0..7 are clamped to the nearest column, not refused.
    const auto& xs = data.Col[static_cast<size_t>(std::clamp(xColumn, 0, 7))];
    const auto& ys = data.Col[static_cast<size_t>(std::clamp(yColumn, 0, 7))];
    double sx = 0, sxx = 0, sy = 0, sxy = 0;
    // Only the plotted rows count, bounded by the table's size.
    const int first = std::max(plot.First, 0);
    const int last = std::min(plot.Last, TSpektData::Rows - 1);
    for (int i = first; i <= last; ++i) {
        // The pixel only decides membership; the sums take the raw values, so the slope comes out
        // in data units.
        const double px = (xs[static_cast<size_t>(i)] - plot.XMin) * plot.XScale;
        if (px < a || px > b)
            continue;
        ++fit.N;
        sx += xs[static_cast<size_t>(i)];
        sxx += xs[static_cast<size_t>(i)] * xs[static_cast<size_t>(i)];
        sy += ys[static_cast<size_t>(i)];
        sxy += xs[static_cast<size_t>(i)] * ys[static_cast<size_t>(i)];
    }
    // With one point or none, Valid stays false and Slope and Intercept stay 0.
    if (fit.N <= 1)
        return fit;
    const double n = fit.N;
    // n·Σx² − (Σx)² is n² times the variance of x, so it is 0 exactly when all x are equal.
    const double denominator = n * sxx - sx * sx;
    // Equal x values leave no slope; such a fit must never become a sensitivity.
    if (!(std::abs(denominator) > 0.0) || !std::isfinite(denominator))
        return fit;
    // Example: points (1,2), (2,4), (3,6) give n 3, Σx 6, Σx² 14, Σy 12, Σxy 28; the denominator
    // is 42 − 36 = 6, the slope (84 − 72) / 6 = 2 and the intercept (12 − 12) / 3 = 0.
    fit.Slope = (n * sxy - sx * sy) / denominator;
    fit.Intercept = (sy - sx * fit.Slope) / n;
    // An overflowing quotient leaves the fit invalid with both values reset to 0.
    if (!std::isfinite(fit.Slope) || !std::isfinite(fit.Intercept)) {
        fit.Slope = fit.Intercept = 0.0;
        return fit;
    }
    fit.Valid = true;
    // The drawn line spans exactly the fitted band, its ends rounded to whole pixels.
    fit.Start = QPoint(static_cast<int>(Round(a)), LineEndY(plot, fit, a));
    fit.End = QPoint(static_cast<int>(Round(b)), LineEndY(plot, fit, b));
    return fit;
}

// Pixel differences become data differences: x by 1 / XScale, y by −1 / YScale because rows grow
// downward. Example: XScale 10, YScale 5, dragged from (0,100) to (20,60) gives (10 / 5) · 40 / 20
// = 4.
std::optional<double> DraggedSlope(const TSpektPlot& plot, QPoint start, QPoint end)
{
    if (start.x() == end.x() || plot.YScale == 0.0)
        return std::nullopt;
    const double slope = (plot.XScale / plot.YScale) * (start.y() - end.y()) / (end.x() - start.x());
    if (!std::isfinite(slope))
        return std::nullopt;
    return slope;
}

// A zero or non-finite result at either stage gives no value, so neither an overflow nor an
// underflow to 0 is ever taken as a sensitivity.
std::optional<double> SensitivityFromSlope(double slope, const QString& yUnit, const QString& xUnit)
{
    if (slope == 0.0 || !std::isfinite(slope))
        return std::nullopt;
    const double value = slope * SIPrefixFactor(yUnit) / SIPrefixFactor(xUnit);
    if (value == 0.0 || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Contact mode keeps the sign and the dynamic modes keep the magnitude; any other mode returns
// both flags false and Value 0.
TSensitivityStore SensitivityToStore(int feedbackMode, double value)
{
    TSensitivityStore s;
    if (feedbackMode == FeedbackCmAFM) {
        s.ContactMode = true;
        s.Value = value;
    } else if (feedbackMode >= FeedbackNcAFMR) {
        s.Dynamic = true;
        s.Value = std::abs(value);
    }
    return s;
}

// Example: base "spec", ext "dat", numbered, nextNumber 7 gives "spec0007.dat" and NextNumber 8.
// From 10000 on the name repeats 9999 and NextNumber stops growing; a negative number writes 0000.
// Unnumbered names leave NextNumber as passed in.
TSpektFileName SpektFileName(const QString& base, const QString& ext, bool numbered, int nextNumber)
{
    TSpektFileName f;
    f.NextNumber = nextNumber;
    if (!numbered) {
        f.Name = base + "." + ext;
        return f;
    }
    const int k = std::min(nextNumber, MaxFileNumber);
    f.NextNumber = nextNumber < MaxFileNumber + 1 ? nextNumber + 1 : nextNumber;
    f.Name = base + QString("%1").arg(std::max(k, 0), 4, 10, QChar('0')) + "." + ext;
    return f;
}

// Finite values always give 15 characters, such as −1.5e-3 written as "-1.500000E-0003"; NaN and
// the infinities are padded on the left to the same width.
QString FormatE15(double value)
{
    if (std::isnan(value))
        return QString("NAN").rightJustified(15);
    if (std::isinf(value))
        return QString(value > 0 ? "INF" : "-INF").rightJustified(15);
    char buf[64];
    // Only the magnitude is formatted, so the sign slot can be written separately as a blank or
    // "-".
    std::snprintf(buf, sizeof buf, "%.6E", std::abs(value));
    // "d.ddddddE+xx": the exponent gets four digits.
    const QString text = QString::fromLatin1(buf);
    const auto e = text.indexOf('E');
    const QString mantissa = text.left(e);
    // Example: "1.500000E-03" splits into the mantissa "1.500000" and the exponent −3, which is
    // then padded to four digits.
    const int exponent = text.mid(e + 1).toInt();
    return QString(value < 0 ? "-" : " ") + mantissa + "E" + (exponent < 0 ? "-" : "+") +
           QString("%1").arg(std::abs(exponent), 4, 10, QChar('0'));
}

// AllData writes every row up to Points with the x axis, dz, bias and the channels; otherwise only
// the visible x/y pair over First..Last is written.
QString SpektFileText(const TSpektData& data, const TSpektFileSpec& fileFormat)
{
    const QString d = fileFormat.Delimiter;
    const QString eol = "\r\n";
    QString text;
    if (fileFormat.Comment)
        text += fileFormat.CommentText + eol;
    auto col = [&data](int c, int i) { return data.Col[static_cast<size_t>(c)][static_cast<size_t>(i)]; };
    // The channel count is held to 1..4 and the point count to the table's rows.
    const int countCh = std::clamp(fileFormat.CountCh, 1, 4);
    const int points = std::clamp(fileFormat.Points, 0, TSpektData::Rows);
    if (fileFormat.AllData) {
        if (fileFormat.Header) {
            // A z-noise file holds spectra: the first column is their frequency
            // axis, every other one the amplitude of what it is named after.
            const auto named = [&fileFormat](const QString& name, int column) {
                if (!fileFormat.ZNoise)
                    return name;
                const QString& unit = fileFormat.Units[static_cast<size_t>(column - 1)];
                return name + " amplitude" + (unit.isEmpty() ? QString() : " (" + unit + ")");
            };
            QStringList labels;
            if (fileFormat.XAxis)
                labels << (fileFormat.ZNoise ? "frequency (Hz)" : "time") << named("dz", TSpektData::Dz)
                       << named("Bias", TSpektData::Bias);
            for (int c = 0; c < countCh; ++c)
                labels << named(fileFormat.ChannelLabels[static_cast<size_t>(c)], TSpektData::Ch0 + c);
            for (QString& label : labels)
                label = DelimitedLabel(label, d);
            text += labels.join(d) + eol;
        }
        // Column 1 is dz and column 2 is bias, which follow the x column on each line.
        const int xCol = fileFormat.ZNoise ? TSpektData::Frequency : TSpektData::Time;
        for (int i = 0; i < points; ++i) {
            if (fileFormat.XAxis)
                text += FormatE15(col(xCol, i)) + d + FormatE15(col(1, i)) + d + FormatE15(col(2, i)) + d;
            QStringList values;
            for (int c = 0; c < countCh; ++c)
                values << FormatE15(col(TSpektData::Ch0 + c, i));
            text += values.join(d) + eol;
        }
        return text;
    }
    // The visible-data branch has one label row at most: the x label only when the x axis is
    // written.
    if (fileFormat.Header)
        text += (fileFormat.XAxis ? DelimitedLabel(fileFormat.XLabel, d) + d : QString()) +
                DelimitedLabel(fileFormat.YLabel, d) + eol;
    const int xCol = std::clamp(fileFormat.XColumn, 0, 7), yCol = std::clamp(fileFormat.YColumn, 0, 7);
    // The rows are bounded by First..Last and by the clamped point count, so the default Last of
    // −1 writes no rows.
    for (int i = std::max(fileFormat.First, 0); i <= std::min(fileFormat.Last, points - 1); ++i)
        text += (fileFormat.XAxis ? FormatE15(col(xCol, i)) + d : QString()) + FormatE15(col(yCol, i)) + eol;
    return text;
}

QString SpektClipboardText(const TSpektData& data, int points, int countCh, bool zNoise, const QString& delimiter)
{
    QStringList lines;
    const int n = std::clamp(points, 0, TSpektData::Rows);
    // Columns 1 to countCh + 2 are dz, bias and the channels: countCh 2 copies columns 1..4 after
    // the x column.
    const int last = std::clamp(countCh, 1, 4) + 2;
    for (int i = 0; i < n; ++i) {
        QString line =
            GeneralText(data.Col[zNoise ? TSpektData::Frequency : TSpektData::Time][static_cast<size_t>(i)], 8);
        for (int c = 1; c <= last; ++c)
            line += delimiter + GeneralText(data.Col[static_cast<size_t>(c)][static_cast<size_t>(i)], 8);
        lines << line;
    }
    return lines.join("\r\n");
}

} // namespace qvt
