#pragma once
// The oscillator fit of a resonance curve and the arithmetic of auto tune,
// apart from the window. The fit works on power (the amplitude squared): the
// peak and the half-power width of its median of five give the first guess,
// then, on the points as measured, f0 is moved one frequency step at a time
// until the linear fits left and right of the peak agree, and Q is searched
// with a shrinking step on the residual of the power model. Whether the curve
// resolves what the fit reports is judged apart from it (JudgeSweepPeak).
// Arithmetic failures (a 0/0 fit, a
// non-finite or non-positive f0 or Q) end the fit as a math error, so a
// caller that iterates on its result always ends.

#include <QString>

#include <optional>
#include <vector>

namespace qvt {

class TDncCurves;

constexpr int FitMaxInnerSteps = 1000;
constexpr int FitInnerChanges = 6; // direction changes of f0 per inner search
constexpr int FitQRounds = 11;

struct TShoFit {
    std::vector<double> FitFrequency; // points 0..n−1
    std::vector<double> FitPower;
    std::vector<double> FitCurve; // fitted amplitude, drawn over the curves
    double FitOffset = 0.0;
    double FitAmplitude = 0.0;
    double FitPeakFrequency = 0.0;
    double FitQ = 0.0;
    int PeakIndex = 1;
    bool MathError = false;
    bool NoiseError = false;
    // How the search went (inner steps over the whole fit, Q rounds).
    int InnerSteps = 0;
    int QRounds = 0;
};

// In-phase display (feedback mode 5): the drawn curve is the projection of
// the fitted response onto the phase at the peak.
struct TShoProjection {
    bool Enabled = false;
    const std::vector<double>* PhaseCurve = nullptr; // millidegrees
};

// FitFrequency[i] := i × step + start, FitPower[i] := newest[i]² for i = 0..n−1.
void FillShoFit(TShoFit& fit, const std::vector<double>& newest, int dataPoints, double step, double start);

// The whole fit on the filled arrays; `newest` is the amplitude curve the
// peak is searched in. `aborted` is looked at between iterations.
void FitSho(TShoFit& fit, const std::vector<double>& newest, int dataPoints, const TShoProjection& projection = {},
            const bool* aborted = nullptr);

// The normalised and the power model of a simple harmonic oscillator (the
// normalised one is the power model's shape, 1 at f = 0).
double ShoModel(double f, double f0, double q);
double ShoPower(double f, double f0, double q, double amplitude, double offset);

// How the points of a curve were taken: what its own peak width is judged
// against. A sweep runs on by Step every DwellSeconds while the output filter
// and the cantilever's ring-down still carry the points before; a thermal
// spectrum has no sweep (DwellSeconds 0) and resolves no finer than its bins.
struct TSweepTiming {
    double Step = 0.0;          // Hz between points
    double Resolution = 0.0;    // finest detail the points hold (Hz), at least Step
    double DwellSeconds = 0.0;  // time on each point, 0 for a spectrum taken at once
    double FilterSeconds = 0.0; // the lock-in's output filter
    double Start = 0.0;         // frequency of point 0
    double Centre = 0.0;        // a spectrum's reference frequency, where the filter passes all
};

enum class TPeakVerdict {
    Resolved,
    Unresolved,    // too few points across the peak, or the sweep outruns filter and ring-down
    NoPeak,        // no rise well above the curve's foot that falls to half power on both sides inside
    FilterNarrows, // a spectrum's peak reaches where the output filter cuts it down
    Noisy,         // the scatter of the points leaves Q uncertain by more than a per cent
};

// Judged from the data alone (a fit of a distorted curve is distorted too):
// the half-power width of the measured power and the peak's place in it.
struct TPeakJudgement {
    TPeakVerdict Verdict = TPeakVerdict::Resolved;
    double WidthPoints = 0.0; // half-power width, in points (interpolated)
    double LagPoints = 0.0;   // points swept during the filter time and the ring-down Q/(π f0)
    double QSpread = 0.0;     // the power's scatter over the peak, per independent point, against its height
};
TPeakJudgement JudgeSweepPeak(const std::vector<double>& amplitude, int dataPoints, const TSweepTiming& timing);

// A peak is resolved with at least this many points within its half-power
// width, and while the sweep moves on by less than this share of the width
// during the filter time and the ring-down; beyond either the fitted Q is
// off by more than a per cent.
constexpr double DncResolvedPoints = 12.0;
constexpr double DncMaxLagShare = 0.06;
constexpr double DncRingDownWeight = 2.0;
// The peak lies at least this many widths from either end of the sweep, and
// its power stands this many times above the curve's foot.
constexpr double DncWingWidths = 3.0;
constexpr double DncPeakOverBase = 4.0;

// "Q: 200 | fPeak: 21000 Hz | tau: 9524 µs"; an unresolved peak marks the Q
// as an estimate and says why, a curve without a peak shows no Q at all.
QString ShoStatusText(double q, double f0, TPeakVerdict verdict = TPeakVerdict::Resolved);
// The −3 dB estimate without the fit: "Q: 200", marked as the fit's Q is.
// Its width counts whole points (`widthPoints`): below DncHalfPowerPoints the
// count alone is off by more than a per cent and the Q is marked too.
constexpr int DncHalfPowerPoints = 100;
QString HalfPowerStatusText(std::optional<double> q, int widthPoints, TPeakVerdict verdict);
inline const char* const DncUnresolvedText = "the sweep does not resolve the peak";
inline const char* const DncNoPeakText = "no peak inside the sweep";
inline const char* const DncFilterNarrowsText = "the lock-in's output filter narrows the spectrum";
inline const char* const DncNoisyText = "the noise leaves Q uncertain";
// The largest QSpread that still holds Q to a per cent.
constexpr double DncMaxQSpread = 0.002;
// The thermal spectrum's peak passes the output filter (corner 1 / (2π τ))
// within a per cent of its width while it lies this far inside the corner.
constexpr double DncFilterWidthShare = 0.25;

// ---- auto tune ------------------------------------------------------------------------------

struct TAutoTuneSettings {
    double StartF = 10000.0;
    double StopF = 30000.0;
    double Step = 5.0;    // done once the range is narrower than Step × f0 / Q
    double Offset = 0.35; // operating frequency f0 − Offset × f0 / Q
};

// f0 − offset × f0 / Q.
double AutoTuneOperatingFrequency(double f0, double q, double offset);

// After an acquisition: the range shrinks threefold around the data peak,
// never beyond the auto-tune limits; Done when it was already narrow enough.
struct TAutoTuneStep {
    bool Done = false;
    double Start = 0.0;
    double Stop = 0.0;
};
TAutoTuneStep AutoTuneNarrow(double rangeStart, double rangeStop, double f0, double q, int peakIndex, double sweepStep,
                             double sweepStart, const TAutoTuneSettings& s);

// The column of the operating frequency for the set-point carry-over, or
// none when it lies outside the swept points 0..dataPoints.
bool AutoTuneColumn(double operatingFrequency, double sweepStart, double sweepStep, int dataPoints, int pointShift,
                    int& column);

} // namespace qvt
