/*
 * Turns raw oscilloscope buffers into what is drawn and saved. PrepareFrame copies the buffers,
 * applies each trace's offset and sign and, in the frequency view with a full frame, replaces the
 * samples by an FFT magnitude spectrum; FrameStats, ScaleTrace and TraceY then map samples onto
 * pixel rows. Buffer 0 carries time stamps and buffers 1 onward the traces, and each count is
 * clamped to OsziBufferSamples before use. TOsziLongTerm is a ring of rows, each holding a time
 * and one scaled value per trace, that keeps appending frames while the recording setup stays
 * equal and refuses them after the first change. OsziFrameText and OsziLongTermText write
 * delimited text, and the last section scales the single-trace scope onto rows around 128.
 */
#include "lockin/OsziFrame.h"

#include "core/ExportText.h"
#include "core/Fft.h"
#include "core/SharedState.h"
#include "core/NumberText.h"
#include "protocol/ControlCodes.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>

namespace qvt {

namespace {

// Equal to the largest int32_t. Saturate clamps symmetrically to plus or minus this value, so the
// most negative int32_t is never produced.
constexpr int64_t SampleMax = 2147483647;
// FrameStats reports any minimum below this floor as -SampleMax; for example, -2147483645 becomes
// -2147483647.
constexpr int32_t MinimumFloor = -2147483640;
constexpr double HalfSpan = 50.0; // pixels a trace spans about its zero line
// TraceY clamps its result to plus or minus this many pixels, so a huge gain cannot overflow the
// int32_t it returns.
constexpr int32_t PixelLimit = 1'000'000;

int32_t Saturate(int64_t v)
{
    // For example, an offset of 2e9 added to a sample of 2e9 gives 4e9 in int64_t, which is stored
    // as 2147483647.
    return static_cast<int32_t>(std::clamp(v, -SampleMax, SampleMax));
}

int64_t AbsMax(int64_t a, int64_t b)
{
    // Works in int64_t, so the absolute value of the most negative int32_t still fits.
    return std::max(std::abs(a), std::abs(b));
}

QString Cell(double value)
{
    // Six significant digits, right-aligned in a field of at least eight characters.
    return QString("%1").arg(GeneralText(value, 6), 8);
}

QString Row(const TOsziSaveOptions& o, const QString& x, const TOsziCaptions& captions,
            const std::array<double, OsziTraceCount>& values)
{
    // A trace with an empty caption gets no column, both here and in Head, so the header names
    // stay above their numbers.
    QStringList cells;
    if (o.XAxis)
        cells << x;
    for (int k = 0; k < OsziTraceCount; ++k)
        if (!captions[static_cast<size_t>(k)].isEmpty())
            cells << Cell(values[static_cast<size_t>(k)]);
    // Every line ends in CR LF, whatever the platform.
    return cells.join(SaveDelimiter(o.Delimiter)) + "\r\n";
}

// The x column says what it holds: time in the time views, frequency in the spectrum.
// The comment comes first, as in the other exports, so that the names stand
// right above the numbers for a reader that skips the comment line.
QString Head(const TOsziSaveOptions& o, const TOsziCaptions& captions, bool spectrum)
{
    QString text;
    if (o.Comment)
        text += o.CommentText + "\r\n";
    const QString d = SaveDelimiter(o.Delimiter);
    if (o.Header) {
        QStringList labels;
        if (o.XAxis)
            labels << DelimitedLabel(spectrum ? "frequency (Hz)" : "time (s)", d);
        for (const QString& caption : captions)
            if (!caption.isEmpty())
                labels << DelimitedLabel(caption, d);
        text += labels.join(d) + "\r\n";
    }
    return text;
}

} // namespace

TOsziBuffers PrepareFrame(const TOsziBuffers& raw, const std::array<TOsziTraceScale, OsziTraceCount>& scales,
                          TOsziView view, bool logFFT)
{
    // Works on a copy, so the caller's raw buffers stay untouched.
    TOsziBuffers frame = raw;
    for (int k = 0; k < OsziTraceCount; ++k) {
        // Scale k belongs to buffer k+1; buffer 0, the time stamps, gets no offset or sign.
        TOsziBuffer& b = frame[static_cast<size_t>(k + 1)];
        const TOsziTraceScale& s = scales[static_cast<size_t>(k)];
        b.Count = std::clamp(b.Count, 0, OsziBufferSamples);
        // Converts the whole buffer, not only the first Count samples. The arithmetic is done in
        // int64_t and then saturated: with offset 100 and sample 30 the result is 70 for a
        // negative factor and 130 otherwise.
        for (int32_t& v : b.Samples)
            v = Saturate(s.FactorNegative ? int64_t{s.Offset} - v : int64_t{v} + s.Offset);
    }
    frame[0].Count = std::clamp(frame[0].Count, 0, OsziBufferSamples);
    // The FFT reads a whole buffer, so it runs only when trace 1 is full; a partial frame in the
    // frequency view keeps its time samples.
    if (view == TOsziView::Freq && FullFrame(frame)) {
        for (int k = 1; k <= OsziTraceCount; ++k)
            ComputeFFT(frame[static_cast<size_t>(k)].Samples, logFFT);
    }
    return frame;
}

bool FullFrame(const TOsziBuffers& frame)
{
    // Only trace 1's count decides; the other traces are assumed to fill at the same rate.
    return frame[1].Count >= OsziBufferSamples;
}

void ComputeFFT(int32_t* samples, bool logFFT)
{
    constexpr int n = OsziBufferSamples;
    int64_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += samples[i];
    // The mean is subtracted before the window is applied, so bin 0 is not dominated by the DC
    // level.
    const double mean = static_cast<double>(sum) / n;
    std::vector<std::complex<double>> x(n);
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = HannWeight(i, n) * (samples[i] - mean);
    FftInPlace(x);
    // Only the first n/2 bins are kept, and each is written to two neighbouring samples, so the
    // spectrum fills the same n samples as a trace. Each magnitude is divided by 100, rounded,
    // capped at 2e9 and then saturated.
    for (int k = 0; k < n / 2; ++k) {
        const std::complex<double> c = x[static_cast<size_t>(k)] / 100.0;
        const auto m = Saturate(static_cast<int64_t>(std::min(Round(std::abs(c)), 2.0e9)));
        samples[2 * k] = m;
        samples[2 * k + 1] = m;
    }
    // Log scale as 1000 times log10 of the magnitude plus one: a magnitude of 999 gives 3000, and
    // 0 stays 0.
    if (logFFT) {
        for (int i = 0; i < n; ++i)
            samples[i] =
                static_cast<int32_t>(Round(1000.0 * std::log10(std::abs(static_cast<double>(samples[i])) + 1.0)));
    }
}

// Min, Max and Mean over the first count samples. A count of 0 returns the default-constructed
// stats, and a count of 1 returns that sample as the mean without a division.
TOsziStats FrameStats(const int32_t* samples, int count)
{
    TOsziStats s;
    count = std::clamp(count, 0, OsziBufferSamples);
    if (count == 0)
        return s;
    int64_t sum = 0;
    s.Min = s.Max = samples[0];
    for (int i = 0; i < count; ++i) {
        s.Min = std::min(s.Min, samples[i]);
        s.Max = std::max(s.Max, samples[i]);
        sum += samples[i];
    }
    if (s.Min < MinimumFloor)
        s.Min = -static_cast<int32_t>(SampleMax);
    s.Mean = count > 1 ? static_cast<int32_t>(Round(static_cast<double>(sum) / count)) : samples[0];
    return s;
}

// Each mode picks a gain that maps a range onto HalfSpan, which is 50 pixels. ZeroMax uses the
// channel limits: min -1000 and max 500 give r = 1000 and a gain of 0.05. ZeroFixed shrinks the
// limits by zoom: a zoom of 75 halves r and so doubles the gain, and an r of 10 or less gives a
// gain of 1.
TOsziGain ScaleTrace(TOsziScaleMode mode, int32_t minRaw, int32_t maxRaw, int zoom, const TOsziStats& stats)
{
    TOsziGain g;
    switch (mode) {
    case TOsziScaleMode::ZeroMax: {
        // A channel without limits (both 0) would divide by zero.
        const int64_t r = AbsMax(minRaw, maxRaw);
        g.Gain = r > 0 ? HalfSpan / static_cast<double>(r) : 1.0;
        break;
    }
    case TOsziScaleMode::ZeroFixed: {
        const double r = static_cast<double>(AbsMax(minRaw, maxRaw)) * (150 - std::clamp(zoom, 0, OsziZoomMax)) / 150.0;
        g.Gain = r > 10.0 ? HalfSpan / r : 1.0;
        break;
    }
    case TOsziScaleMode::ZeroAuto:
        // Uses the largest magnitude in the frame, but at least 10, so a flat trace near zero is
        // not blown up.
        g.Gain = HalfSpan / static_cast<double>(std::max<int64_t>(AbsMax(stats.Min, stats.Max), 10));
        break;
    case TOsziScaleMode::AutoAuto: {
        // Maps the whole span, at least 10, to 50 pixels around the midpoint. Min -100 and max 300
        // give a gain of 0.125 and a centre of 100.
        const int64_t s = std::abs(int64_t{stats.Max} - stats.Min);
        g.Gain = HalfSpan / static_cast<double>(std::max<int64_t>(s, 10));
        // Each bound is halved before the sum so the int32_t cannot overflow; integer halving
        // rounds toward zero, so min -101 and max 301 also give 100.
        g.Centre = stats.Min / 2 + stats.Max / 2;
        break;
    }
    }
    return g;
}

int32_t TraceY(int32_t sample, int zero, int32_t centre, double gain)
{
    // Screen rows grow downward, so values above the centre are drawn above the zero line. With
    // zero at 100, sample 200, centre 0 and gain 0.25 the row is 50.
    const double dy = Round((static_cast<double>(sample) - centre) * gain);
    return static_cast<int32_t>(std::clamp(zero - dy, double{-PixelLimit}, double{PixelLimit}));
}

bool LineViewX(int32_t position, int pixels, int& x)
{
    // Positions 1 to l-2 are shown, and position 1 lands on x = 0. A pixel count below 1 is
    // treated as 1, and then no position passes.
    const int l = std::max(pixels, 1);
    if (position < 1 || position > l - 2)
        return false;
    x = static_cast<int>((int64_t{position} - 1) * OsziPlotWidth / l);
    return true;
}

QString TimeBaseText(double sampleTime)
{
    // Shown in seconds from 1 s per division upward, and otherwise in milliseconds with the suffix
    // m.
    const double perDivision = sampleTime * OsziSamplesPerDivision;
    if (perDivision >= 1.0)
        return FixedPointText(perDivision, 5, 3);
    return FixedPointText(perDivision * 1000.0, 3, 1) + "m";
}

std::optional<double> ParseTimeBase(const QString& text)
{
    QString t = text.trimmed();
    double scale = 1.0;
    // The reverse of TimeBaseText: "2m" gives 0.002 and "2" gives 2. Text that ParseNumber rejects
    // gives no value.
    if (t.endsWith('m')) {
        t.chop(1);
        scale = 1.0e-3;
    }
    double v = 0.0;
    if (!ParseNumber(t, v))
        return std::nullopt;
    return v * scale;
}

QString FormatValue(double value, const QString& unit)
{
    // Narrowed to float before formatting.
    return FormatChannelValueWithUnit(unit, static_cast<float>(value));
}

bool TOsziRecordSetup::operator==(const TOsziRecordSetup& o) const
{
    // Only the Offset and FactorNegative of each scale take part in the comparison.
    for (int k = 0; k < OsziTraceCount; ++k) {
        const auto kk = static_cast<size_t>(k);
        if (Scales[kk].Offset != o.Scales[kk].Offset || Scales[kk].FactorNegative != o.Scales[kk].FactorNegative)
            return false;
    }
    return Slots == o.Slots && Captions == o.Captions && Units == o.Units && Factors == o.Factors &&
           SampleTime == o.SampleTime && TimeStamps == o.TimeStamps;
}

bool TOsziLongTerm::Allocate(int64_t size)
{
    // A new size keeps what was recorded, the newest entries that fit.
    const bool ended = ended_;
    // Take empties the ring, and the setup and last time are saved before Free resets them.
    std::vector<Row> kept = Take();
    const TOsziRecordSetup setup = setup_;
    const double lastTime = lastTime_;
    Free();
    // An invalid size returns false with the ring freed and the old rows gone.
    if (size < 2 || size > OsziLongTermMaxPoints)
        return false;
    try {
        rows_.assign(static_cast<size_t>(size), Row{});
    } catch (const std::bad_alloc&) {
        Free();
        return false;
    }
    on_ = true;
    // A ring of n slots holds n-1 rows, because write_ == read_ means empty. With 10 kept rows and
    // a new size of 5, the newest 4 are copied.
    const auto fit = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kept.size()), size - 1));
    std::copy(kept.end() - static_cast<std::ptrdiff_t>(fit), kept.end(), rows_.begin());
    write_ = static_cast<int64_t>(fit);
    setup_ = setup;
    // The ended state carries over only when some rows survive; an empty ring accepts the next
    // setup.
    ended_ = ended && fit > 0;
    lastTime_ = lastTime;
    return true;
}

void TOsziLongTerm::Free()
{
    on_ = false;
    ended_ = false;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<Row>().swap(rows_);
    read_ = write_ = 0;
    lastTime_ = 0.0;
}

int64_t TOsziLongTerm::Count() const
{
    const int64_t n = Size();
    // For example, with n = 5, read_ = 3 and write_ = 1 the count is (1 - 3 + 5) % 5 = 3.
    return n > 0 ? (write_ - read_ + n) % n : 0;
}

bool TOsziLongTerm::Store(const TOsziBuffers& frame, const TOsziRecordSetup& setup)
{
    if (!on_ || rows_.empty())
        return false;
    // An empty ring adopts the setup of this frame. Once a frame with another setup arrives, the
    // ring is marked ended and refuses every frame, returning false, until it is emptied.
    if (Count() == 0) {
        setup_ = setup;
        ended_ = false;
    } else if (ended_ || !(setup == setup_)) {
        ended_ = true;
        return false;
    }
    const int64_t n = Size();
    const int count = std::clamp(frame[1].Count, 0, OsziBufferSamples);
    for (int i = 0; i < count; ++i) {
        Row& r = rows_[static_cast<size_t>(write_)];
        // With time stamps the row time comes from buffer 0; without them it is the previous time
        // plus one sample time, which continues across frames through lastTime_.
        r.Time = setup.TimeStamps ? frame[0].Samples[i] / ControllerClockHz : lastTime_ + setup.SampleTime;
        lastTime_ = r.Time;
        for (int k = 0; k < OsziTraceCount; ++k)
            r.Values[static_cast<size_t>(k)] =
                frame[static_cast<size_t>(k + 1)].Samples[i] * setup.Factors[static_cast<size_t>(k)];
        write_ = (write_ + 1) % n;
        // When the ring is full, the oldest row is dropped to make room.
        if (write_ == read_)
            read_ = (read_ + 1) % n;
    }
    return true;
}

std::vector<TOsziLongTerm::Row> TOsziLongTerm::Rows() const
{
    std::vector<Row> out;
    if (rows_.empty())
        return out;
    out.reserve(static_cast<size_t>(Count()));
    const int64_t n = Size();
    // Copies from oldest to newest.
    for (int64_t i = read_; i != write_; i = (i + 1) % n)
        out.push_back(rows_[static_cast<size_t>(i)]);
    return out;
}

std::vector<TOsziLongTerm::Row> TOsziLongTerm::Take()
{
    std::vector<Row> out = Rows();
    Clear();
    return out;
}

QString OsziFrameText(const TOsziSaveOptions& options, const TOsziCaptions& captions, const TOsziBuffers& shown,
                      const std::array<double, OsziTraceCount>& factors, double sampleTime, bool spectrum)
{
    QString text = Head(options, captions, spectrum);
    const int count = std::clamp(shown[1].Count, 0, OsziBufferSamples);
    // Bin k fills samples 2k and 2k+1; its frequency is k / (512 × sample time).
    const double binHz = sampleTime > 0.0 ? 1.0 / (OsziBufferSamples * sampleTime) : 0.0;
    for (int i = 1; i <= count; ++i) {
        // Time rows start at one sample time, not at zero. Spectrum rows use integer halving, so
        // rows 1 and 2 belong to bin 0 and rows 3 and 4 to bin 1.
        const double x = spectrum ? ((i - 1) / 2) * binHz : i * sampleTime;
        std::array<double, OsziTraceCount> values{};
        for (int k = 0; k < OsziTraceCount; ++k)
            values[static_cast<size_t>(k)] =
                shown[static_cast<size_t>(k + 1)].Samples[i - 1] * factors[static_cast<size_t>(k)];
        text += Row(options, GeneralText(x, 6), captions, values);
    }
    return text;
}

QString OsziLongTermText(const TOsziSaveOptions& options, const TOsziCaptions& captions,
                         const std::vector<TOsziLongTerm::Row>& rows)
{
    QString text = Head(options, captions, false);
    // Six decimals tell samples 25.6 µs apart.
    for (const TOsziLongTerm::Row& r : rows)
        text += Row(options, QString("%1").arg(r.Time, 12, 'f', 6), captions, r.Values);
    return text;
}

QString DefaultSaveName()
{
    // The program's data folder, which comes with it: an automatic save on
    // settings that name no folder lands there, not in the home folder.
    return AppDir + "data/noname";
}

// ---- single trace -----------------------------------------------------------------------

TSimpleScopeScale SimpleScopeScale(int mode, double scaleValue, double factor, int32_t maxRaw, const int32_t* values,
                                   int count)
{
    // Only the first count values, clamped to SimpleScopeSamples, give the frame's lowest and
    // highest value; with no values both are 0.
    TSimpleScopeScale s;
    count = std::clamp(count, 0, SimpleScopeSamples);
    int32_t lo = 0, hi = 0;
    if (count > 0) {
        const auto [mn, mx] = std::minmax_element(values, values + count);
        lo = *mn;
        hi = *mx;
    }
    switch (mode) {
    case static_cast<int>(TSimpleScopeMode::Fixed):
        // Fixed mode converts the scale value into raw units by dividing by the factor. A zero
        // factor or an infinite quotient uses the scale value as it is.
        s.M = factor != 0.0 && std::isfinite(scaleValue / factor) ? scaleValue / factor : scaleValue;
        break;
    case static_cast<int>(TSimpleScopeMode::Max):
        s.M = maxRaw;
        break;
    case static_cast<int>(TSimpleScopeMode::AutoMax):
        s.M = static_cast<double>(AbsMax(lo, hi));
        break;
    case static_cast<int>(TSimpleScopeMode::AutoMinMax):
        s.M = hi;
        s.C = (static_cast<double>(hi) + lo) / 2.0;
        break;
    default:
        break;
    }
    // M is mapped 127 rows above the centre row. AutoMinMax with lo 0 and hi 254 gives C = 127 and
    // a gain of -1, so 254 lands on row 1. A span of 1 or less gives a gain of 0, which puts every
    // point on row 128.
    s.Gain = std::abs(s.M - s.C) > 1.0 ? -127.0 / (s.M - s.C) : 0.0;
    return s;
}

TSimpleScopePoint SimpleScopeY(int32_t value, const TSimpleScopeScale& scale)
{
    // Clamped in double: a wild value must not overflow the integer.
    const double dy = std::clamp((value - scale.C) * scale.Gain, -1.0e6, 1.0e6);
    TSimpleScopePoint p;
    // Rows 1 to 255 are in view; Clip marks a point below row 1 as -1 and one above row 255 as +1.
    p.Y = static_cast<int>(Round(dy)) + 128;
    if (p.Y < 1)
        p.Clip = -1;
    else if (p.Y > 255)
        p.Clip = 1;
    return p;
}

double ParseScopeScale(const QString& text)
{
    double v = 0.0;
    // Text that does not parse gives 200.
    return ParseNumber(text, v) ? v : 200.0;
}

} // namespace qvt
