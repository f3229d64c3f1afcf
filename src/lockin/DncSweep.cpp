/*
 * Carries out the lock-in resonance sweep one step per call and keeps each point's means in a
 * rotating set of curves. TDncSweep copies and tightens its set-up. Each Next() then either waits
 * out part of the start delay or takes one read (a pair in wobbel mode), and after a point's last
 * read StoreDncPoint folds the means into TDncCurves at that point's index. TDncCurves holds
 * DataPoints + 1 values per array, so points 0..DataPoints are valid, and it must be allocated
 * before a sweep writes to it. TSweepModeGuard changes the feedback state when built and undoes it
 * in reverse order when destroyed.
 */
#include "lockin/DncSweep.h"

#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/InOutForm.h"
#include "scan/DeviceWorkers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvt {

// Counts the doublings of 256 that stay below dataPoints, capped at 4: 512 gives 1 (256 < 512,
// then 512 is not below), 300 also gives 1, and 5000 stops at 4.
int DncPointShift(int dataPoints)
{
    int shift = 0;
    for (int n = DncMinDataPoints; n < dataPoints && shift < 4; n <<= 1)
        ++shift;
    return shift;
}

int ClampDataPoints(int dataPoints)
{
    return std::clamp(dataPoints, DncMinDataPoints, DncMaxDataPoints);
}

int ClampHistoryDepth(int depth)
{
    return std::clamp(depth, 0, DncMaxHistory);
}

int DncSettleCount(double timeConstant)
{
    // A time constant of 1 ms gives 1e-3 × 1e6 / 10 = 100. The negated test also sends NaN to the
    // floor of 26, and the cap keeps the int conversion in range.
    const double count = Round(timeConstant * 1.0e6 / 10.0);
    if (!(count > DncLeastSettle))
        return DncLeastSettle;
    return static_cast<int>(std::min(count, 2.0e9));
}

int DncStartSettleUs(double timeConstant)
{
    constexpr double FilterTimes = 10.0;
    // τ = 1 ms gives 10 000 µs; NaN, zero or a negative τ give no wait at all.
    const double us = Round(timeConstant * FilterTimes * 1.0e6);
    if (!(us > 0.0))
        return 0;
    return static_cast<int>(std::min(us, 2.0e9));
}

double DncPointDwellSeconds(const TSweepSetup& s)
{
    // Settle is counted in µs here and raised to at least 26, and the read count is at least 10; a
    // wobbel point returns one settle time without the read factor.
    const double settle = std::max(s.Settle, DncLeastSettle) * 1.0e-6;
    const int reads = std::max(s.AverageReads, DncLeastReads - 1) + 1;
    return s.Wobbel ? settle : settle * reads;
}

void TDncCurves::Allocate(int dataPoints, int historyDepth)
{
    dataPoints_ = ClampDataPoints(dataPoints);
    depth_ = ClampHistoryDepth(historyDepth);
    // One slot more than DataPoints, so points 0..DataPoints fit and the sweep's last point can
    // sit on Stop.
    const auto n = static_cast<size_t>(dataPoints_ + 1);
    // Depth + 1 curves, slot 0 the newest; Phase, X and Y get the same length as a curve, which
    // ZeroNewestFrom relies on.
    history_.assign(static_cast<size_t>(depth_ + 1), std::vector<double>(n, 0.0));
    Phase.assign(n, 0.0);
    X.assign(n, 0.0);
    Y.assign(n, 0.0);
}

void TDncCurves::Rotate()
{
    // Rotating the reversed range left by one moves the last element to the front: [c0, c1, c2]
    // becomes [c2, c0, c1].
    if (history_.size() > 1)
        std::rotate(history_.rbegin(), history_.rbegin() + 1, history_.rend());
}

void TDncCurves::ZeroHistory()
{
    for (int k = 0; k < depth_ && k < static_cast<int>(history_.size()); ++k)
        std::fill(history_[static_cast<size_t>(k)].begin(), history_[static_cast<size_t>(k)].end(), 0.0);
}

void TDncCurves::ZeroNewestFrom(int point)
{
    if (history_.empty())
        return;
    // Clamped to the vector length: a point past the end fills nothing, and a negative point
    // clears the whole of each array.
    const auto from = static_cast<std::ptrdiff_t>(std::clamp(point, 0, dataPoints_ + 1));
    for (std::vector<double>* v : {&history_.front(), &Phase, &X, &Y})
        std::fill(v->begin() + from, v->end(), 0.0);
}

void TDncCurves::SetDepth(int historyDepth)
{
    if (history_.empty())
        return;
    depth_ = ClampHistoryDepth(historyDepth);
    // resize keeps the first depth + 1 curves, so shrinking drops the oldest ones.
    history_.resize(static_cast<size_t>(depth_ + 1), std::vector<double>(static_cast<size_t>(dataPoints_ + 1), 0.0));
}

double DncPhaseMilliDeg(double x, double y)
{
    // Without this, atan2(y, 0) would give ±90°; with x taken as 1, x = 0 and y = 1 give round(45
    // × 1000) = 45 000.
    if (x == 0.0)
        x = 1.0;
    return Round(std::atan2(y, x) * 180000.0 / std::numbers::pi);
}

void StoreDncPoint(TDncCurves& curves, int i, double a, double x, double y, const TSweepSetup& s)
{
    // The substitute reaches X as well, so a zero in-phase mean is stored as 1 × Factor.
    if (x == 0.0)
        x = 1.0;
    const auto p = static_cast<size_t>(i);
    curves.Phase[p] = DncPhaseMilliDeg(x, y);
    double& newest = curves.Newest()[p];
    const int32_t l = s.ContAverage;
    if (l >= 1) {
        // Exponential mean with weight 1/L: L = 4 keeps 0.75 of the old value and adds 0.25 of the
        // new one, while L = 1 keeps nothing and acts as plain replacement.
        const double keep = 1.0 - 1.0 / l;
        curves.X[p] = keep * curves.X[p] + x * s.InPhase.Factor / l;
        curves.Y[p] = keep * curves.Y[p] + y * s.Quadrature.Factor / l;
        // In vector mode the amplitude is the length of the averaged X, Y pair rather than an
        // average of the amplitude channel.
        if (s.VectorMean)
            newest = std::hypot(curves.X[p], curves.Y[p]);
        else
            newest = keep * newest + a * s.Amplitude.Factor / l;
    } else {
        newest = a * s.Amplitude.Factor;
        curves.X[p] = x * s.InPhase.Factor;
        curves.Y[p] = y * s.Quadrature.Factor;
    }
}

TDncSweep::TDncSweep(TInOutForm& io, TDncCurves& curves, const TSweepSetup& setup)
    : io_(io), curves_(curves), setup_(setup)
{
    // Never more points than the curves hold, and the same floors for reads and settle that
    // DncPointDwellSeconds applies.
    setup_.DataPoints = std::min(setup_.DataPoints, curves_.DataPoints());
    setup_.AverageReads = std::max(setup_.AverageReads, DncLeastReads - 1);
    setup_.Settle = std::max(setup_.Settle, DncLeastSettle);
    // The divisor is 256 shifted by DncPointShift: with 512 points the step is span / 512, so
    // point 512 lands on Stop.
    step_ = (setup_.Stop - setup_.Start) / static_cast<double>(DncMinDataPoints << DncPointShift(setup_.DataPoints));
    frequency_ = setup_.Start;
    // The first wobbel point has no previous one: it pairs with the start.
    previous_ = setup_.Start;
    // AverageReads 9 gives 10 single reads, or 5 pairs (10 reads) in wobbel mode; the mean divides
    // by samples_, which counts every read.
    readsPerPoint_ = setup_.Wobbel ? (setup_.AverageReads / 2) + 1 : setup_.AverageReads + 1;
    startWaitLeft_ = std::max(setup_.StartSettle, 0);
}

void TDncSweep::ReadChannels()
{
    sumA_ += io_.ReadReg(setup_.Amplitude.Address);
    sumX_ += io_.ReadReg(setup_.InPhase.Address);
    sumY_ += io_.ReadReg(setup_.Quadrature.Address);
    ++samples_;
}

bool TDncSweep::Next()
{
    if (Done())
        return false;
    if (startWaitLeft_ > 0) {
        // Waited in settle-sized pieces, so the window runs between them.
        if (!frequencySet_) {
            // The frequency stays in force after the start wait, so frequencySet_ keeps the first
            // point's first read from sending it again.
            io_.SetLockInFrequency(frequency_);
            frequencySet_ = true;
        }
        const int piece = std::min(startWaitLeft_, setup_.Settle);
        io_.DelayUs(piece);
        startWaitLeft_ -= piece;
        return true;
    }
    if (setup_.Wobbel) {
        // Each pair sends the point's frequency again, because the pair's second read moved the
        // lock-in to the previous one.
        io_.SetLockInFrequency(frequency_);
        io_.DelayUs(setup_.Settle);
        ReadChannels();
        // The previous frequency as the controller kept it (a single).
        io_.SetLockInFrequency(static_cast<float>(previous_));
        io_.DelayUs(setup_.Settle);
        ReadChannels();
    } else {
        if (!frequencySet_) {
            io_.SetLockInFrequency(frequency_);
            frequencySet_ = true;
        }
        io_.DelayUs(setup_.Settle);
        ReadChannels();
    }
    // Means are stored only after the point's last read; until then each call returns true.
    if (++read_ < readsPerPoint_)
        return true;

    const double n = samples_;
    StoreDncPoint(curves_, point_, sumA_ / n, sumX_ / n, sumY_ / n, setup_);
    sumA_ = sumX_ = sumY_ = 0.0;
    samples_ = 0;
    read_ = 0;
    // Cleared so that the next point sends its own frequency before its first read.
    frequencySet_ = false;
    ++point_;
    // Kept for the wobbel pair of the next point.
    previous_ = frequency_;
    frequency_ += step_;
    // Returns false as soon as point DataPoints is stored, and every later call returns false at
    // once.
    return !Done();
}

TSweepModeGuard::TSweepModeGuard(TDeviceWorkers& workers, const std::function<void()>& reapplyDrive) : workers_(workers)
{
    // The feedback set is looked up through the validated mode, while the mode test below compares
    // the raw value.
    const int mode = MicroscopeState.FeedbackMode;
    const TFeedbackSet& set =
        MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(ValidFeedbackMode(mode)))];
    if (MicroscopeState.ZState == ZApproached && set.Ki != 0.0f) {
        workers_.RetractZ();
        // The sweep drives the cantilever only once it is off the sample.
        workers_.WaitForMotion();
        // Only changes actually made are recorded, so the destructor undoes exactly those.
        retracted_ = true;
    }
    if (mode == FeedbackNcAFMPLL) {
        MicroscopeState.FeedbackMode = FeedbackNcAFMR;
        modeChanged_ = true;
        workers_.Link().SendFeedbackRecord();
        if (reapplyDrive)
            reapplyDrive();
    }
}

TSweepModeGuard::~TSweepModeGuard()
{
    try {
        // The mode is restored before the tip is engaged again, which reverses the constructor's
        // order.
        if (modeChanged_) {
            MicroscopeState.FeedbackMode = FeedbackNcAFMPLL;
            workers_.Link().SendFeedbackRecord();
        }
        if (retracted_)
            workers_.EngageZ();
    } catch (...) {
        // A destructor must not throw; the link reports its own failures.
    }
}

} // namespace qvt
