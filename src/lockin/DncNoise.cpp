/*
 * Turns the lock-in's in-phase and quadrature sample buffers into a thermal-noise spectrum and
 * maps it onto the newest sweep curve. The decimation picked from the span sets both the bin width
 * and the wait timeout. ComputeNoiseFft gives centred magnitudes, FillRemovedMean patches the
 * centre, ComputeAmplitudeCorrection scales each bin by NoiseCorrection, and MapNoiseSpectrum
 * reads the nearest bin for each sweep point. NoiseWaitStep judges each poll of the buffers.
 */
#include "lockin/DncNoise.h"

#include "core/Fft.h"
#include "core/NumberText.h"
#include "lockin/DncSweep.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace qvt {

namespace {
constexpr double SampleClockHz = 39062.5;
constexpr double DecimatorTaps = 768.0;
} // namespace

int32_t NoiseDecimation(double span)
{
    // With a span of 1000 Hz, d = Round(39.0625) = 39. A zero span, a NaN or any result below 2
    // gives 2, because the negated comparison also catches NaN. The result is capped at one
    // million.
    const double d = span != 0.0 ? Round(SampleClockHz / span) : 2.0;
    if (!(d >= 2.0))
        return 2;
    return static_cast<int32_t>(std::min(d, 1.0e6));
}

double NoiseBinWidth(int32_t d)
{
    // With d = 39 and 512 samples, the bin width is 39062.5 / 19968, about 1.956 Hz.
    return d < 1 ? 1.0 : SampleClockHz / (NoiseSamples * static_cast<double>(d));
}

double NoiseTimeoutSeconds(int32_t d)
{
    // This is the time the buffers take to fill plus 2 s of margin. With d = 39 that is about
    // 0.511 s + 2 s.
    return NoiseSamples * static_cast<double>(d) / SampleClockHz + 2.0;
}

bool ComputeNoiseFft(const int32_t* inPhase, const int32_t* quadrature, std::array<double, NoiseSamples>& magnitudes)
{
    // The means are subtracted first so the offset of each channel does not pile up in the centre
    // bin.
    double meanX = 0.0, meanY = 0.0;
    for (int k = 0; k < NoiseSamples; ++k) {
        meanX += inPhase[k];
        meanY += quadrature[k];
    }
    meanX /= NoiseSamples;
    meanY /= NoiseSamples;
    std::vector<std::complex<double>> data(NoiseSamples);
    for (int k = 0; k < NoiseSamples; ++k) {
        const double w = HannWeight(k, NoiseSamples);
        // The transform's input is held in single precision.
        data[static_cast<size_t>(k)] = {static_cast<float>(w * (inPhase[k] - meanX)),
                                        static_cast<float>(w * (quadrature[k] - meanY))};
    }
    if (!FftInPlace(data))
        return false;
    bool finite = true;
    for (int bin = 0; bin < NoiseSamples; ++bin) {
        // Bins 0..255 are the offsets 0..255, bins 256..511 the offsets −256..−1.
        const int offset = bin < NoiseSamples / 2 ? bin : bin - NoiseSamples;
        const std::complex<double> v = data[static_cast<size_t>(bin)] / 100.0;
        const double m = Round(std::hypot(v.real(), v.imag()));
        finite = finite && std::isfinite(m);
        // Storing at 255 - offset reverses the order: offset +255 lands at index 0, offset 0 at
        // 255, and offset -256 at 511.
        magnitudes[static_cast<size_t>(255 - offset)] = m;
    }
    // The centre carries what is left of the mean: it takes the mean of its
    // own bin and the bin two below.
    magnitudes[255] = Round(0.5 * magnitudes[255] + 0.5 * magnitudes[257]);
    // Bin 0 is halved and truncated toward zero.
    magnitudes[0] = std::trunc(magnitudes[0] / 2.0);
    return finite;
}

void FillRemovedMean(std::array<double, NoiseSamples>& magnitudes)
{
    // The two neighbours of the centre are raised by sqrt(6/5), and the centre is then set to
    // their mean.
    const double neighbour = std::sqrt(6.0 / 5.0);
    magnitudes[254] = Round(magnitudes[254] * neighbour);
    magnitudes[256] = Round(magnitudes[256] * neighbour);
    magnitudes[255] = Round(0.5 * (magnitudes[254] + magnitudes[256]));
}

double NoiseCorrection(int bin, int32_t d)
{
    // r is the distance from the centre (256.5) over 512·d. The correction is (taps / response)^6,
    // so it grows where the response falls.
    const double e = 1.0 / (2.0 * 256.0 * std::max<int32_t>(d, 1));
    const double r = std::abs(256.5 - bin) * e;
    const double ratio = std::sin(3.0 * std::numbers::pi * r) / std::sin(std::numbers::pi * r / 256.0);
    const double c = std::pow(DecimatorTaps / ratio, 6);
    // Also a value that cannot be compared (0/0, a zero of the response) is capped.
    return c <= NoiseCorrectionLimit && c >= 0.0 ? c : NoiseCorrectionLimit;
}

bool ComputeAmplitudeCorrection(const std::array<double, NoiseSamples>& magnitudes, int32_t d,
                                std::array<double, NoiseSamples>& spectrum)
{
    bool finite = true;
    for (int i = 1; i <= NoiseSamples; ++i) {
        const double v = magnitudes[static_cast<size_t>(i - 1)] * NoiseCorrection(i, d);
        finite = finite && std::isfinite(v);
        spectrum[static_cast<size_t>(i - 1)] = v;
    }
    return finite;
}

int NoiseBin(double frequency, double centre, double binWidth)
{
    // Index 256 stands for the centre frequency. The result is clamped to 1..NoiseSamples, and a
    // NaN gives 1.
    const double b = Round((frequency - centre) / binWidth + 256.0);
    if (!(b >= 1.0))
        return 1;
    return b > NoiseSamples ? NoiseSamples : static_cast<int>(b);
}

void MapNoiseSpectrum(const std::array<double, NoiseSamples>& spectrum, const TNoiseMapping& m, TDncCurves& curves)
{
    if (curves.Empty())
        return;
    // The spectrum is scaled by the factor divided by sqrt(2).
    const double e = m.Factor / std::numbers::sqrt2;
    const double w = NoiseBinWidth(m.Decimation);
    const double centre = (m.SweepStart + m.SweepStop) / 2.0;
    std::vector<double>& newest = curves.Newest();
    const int last = std::min(m.DataPoints, static_cast<int>(newest.size()) - 1);
    for (int i = 0; i <= last; ++i) {
        const double f = i * m.SweepStep + m.SweepStart;
        const double v = spectrum[static_cast<size_t>(NoiseBin(f, centre, w) - 1)];
        double& point = newest[static_cast<size_t>(i)];
        const int32_t l = m.ContAverage;
        // When ContAverage l ≥ 1, each run enters with weight 1/l; for example, l = 4 keeps 3/4 of
        // the old point. Otherwise the point is replaced.
        point = l >= 1 ? (1.0 - 1.0 / l) * point + e * v / l : e * v;
        // X takes the magnitude and Y is zeroed, up to the size of each array.
        if (static_cast<size_t>(i) < curves.X.size())
            curves.X[static_cast<size_t>(i)] = point;
        if (static_cast<size_t>(i) < curves.Y.size())
            curves.Y[static_cast<size_t>(i)] = 0.0;
    }
}

NoiseWaitState NoiseWaitStep(int32_t samples, bool abortRequested, double elapsedSeconds, int32_t d)
{
    // Full buffers win over an abort, and an abort wins over a timeout.
    if (samples >= NoiseSamples)
        return NoiseWaitState::Ready;
    if (abortRequested)
        return NoiseWaitState::Aborted;
    if (elapsedSeconds > NoiseTimeoutSeconds(d))
        return NoiseWaitState::TimedOut;
    return NoiseWaitState::Waiting;
}

} // namespace qvt
