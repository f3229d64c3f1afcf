#include "scan/ScanGeometry.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {

constexpr double LevelThreshold = 1677.7216;  // digits per pixel below which a slope word means nothing
constexpr double SlopeWordScale = 16777216.0; // 2^24

bool InX(const TXYLimits& l, double x)
{
    return x >= l.XMin && x <= l.XMax;
}
bool InY(const TXYLimits& l, double y)
{
    return y >= l.YMin && y <= l.YMax;
}

int32_t Trunc32(double v)
{
    return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}
int32_t Round32(double v)
{
    return static_cast<int32_t>(std::clamp(Round(v), -2147483648.0, 2147483647.0));
}

// The run-in and both ends of the frame, along each pixel vector, stay
// inside the outputs (a = o + P + 1 pixels ahead, a = −(o + 1) behind), and
// so does every corner the lines reach: start + (line + pixel)·a for each
// pair of those, so a rotated frame cannot leave the outputs at its far
// corner and be measured at clamped places.
bool RangeTestsFail(const TScanGeometry& g, double cx, double cy, double o, const TXYLimits& l)
{
    bool fail = !InX(l, cx - g.OverX) || !InY(l, cy - g.OverY);
    const double ends[] = {o + g.Pixels + 1.0, -(o + 1.0), 0.0};
    for (const double a : {ends[0], ends[1]}) {
        fail = fail || !InX(l, cx + g.LineX * a) || !InX(l, cx + g.PixelX * a);
        fail = fail || !InY(l, cy + g.LineY * a) || !InY(l, cy + g.PixelY * a);
    }
    for (const double line : ends) {
        for (const double pixel : ends) {
            fail = fail || !InX(l, cx + g.LineX * line + g.PixelX * pixel);
            fail = fail || !InY(l, cy + g.LineY * line + g.PixelY * pixel);
        }
    }
    return fail;
}

} // namespace

TStartCorner StartCorner(const TScanSetup& s)
{
    const double half = s.Area.Range / 2.0;
    const double sn = std::sin(s.Angle);
    const double cs = std::cos(s.Angle);
    TStartCorner c;
    c.X = s.Area.XCenter / s.XSensitivity - (sn + cs) * half / s.FactorX;
    c.Y = s.Area.YCenter / s.YSensitivity - (sn - cs) * half / s.FactorY;
    c.Outside = !InX(s.Limits, c.X) || !InY(s.Limits, c.Y);
    return c;
}

TScanPlan PlanScan(const TScanSetup& s, int32_t maxStep)
{
    TScanPlan plan;
    plan.Speed = s.Speed;
    if (s.Pixels < ScanPixelsMin || s.Pixels > ScanPixelsMax) {
        plan.Refused = true;
        return plan;
    }
    const TStartCorner corner = StartCorner(s);
    if (corner.Outside) {
        plan.StartOutside = true;
        return plan;
    }

    TScanGeometry& g = plan.Geometry;
    const double r = s.Area.Range;
    const int p = s.Pixels;
    g.Pixels = p;
    g.StartX = Round32(corner.X);
    g.StartY = Round32(corner.Y);

    const double cs = std::cos(s.Angle);
    const double sn = std::sin(s.Angle);
    g.FastX = Trunc32(cs * r / s.FactorX / p);
    g.FastY = Trunc32(sn * r / s.FactorY / p);
    g.SlowX = Trunc32(sn * r / s.FactorX / p);
    g.SlowY = -Trunc32(cs * r / s.FactorY / p);
    g.PixelX = cs * r / s.FactorX / p;
    g.PixelY = sn * r / s.FactorY / p;
    g.LineX = sn * r / s.FactorX / p;
    g.LineY = -(cs * r / s.FactorY / p);
    const double pixelDigits = r / s.FactorX / p;
    g.MaxStep = maxStep;
    if (r > 0) {
        g.MaxStep = Trunc32(pixelDigits);
        plan.MaxStepSet = true;
    }

    if (p * s.Speed > 0) {
        // A pixel in fewer than two ticks is one step of the whole pixel:
        // the loop gets no time to follow the surface across it.
        plan.TooFast = ControllerClockHz / (p * s.Speed * 2.0) < MinTicksPerPixel;
        g.MoveSteps = std::max<int32_t>(1, Round32(ControllerClockHz / (p * s.Speed * 2.0)));
        if (r > 0) {
            g.FastX /= g.MoveSteps;
            g.FastY /= g.MoveSteps;
            g.SlowX /= g.MoveSteps;
            g.SlowY /= g.MoveSteps;
            // The largest step a pixel needs, rounded up: a pixel of 156
            // digits in 153 ticks takes some steps of 2, and one truncated
            // to 1 digit per tick would fall behind the line at every pixel.
            g.MaxStep = std::max<int32_t>(1, static_cast<int32_t>(std::ceil(pixelDigits / g.MoveSteps)));
        }
        // A pixel of less than a digit cannot be told from its neighbour.
        // Fewer digits than ticks are fine: the moves rest between digits,
        // so the scan keeps the speed asked.
        plan.TooFine = r <= 0 || std::fabs(pixelDigits) < 1.0;
    } else {
        g.FastX = g.FastY = g.SlowX = g.SlowY = 1;
        g.MoveSteps = MoveStepsAtSpeedZero;
        g.PixelX = g.PixelY = g.LineX = g.LineY = MoveStepsAtSpeedZero;
        g.MaxStep = 1;
        plan.MaxStepSet = true;
    }

    plan.OverScanPixels = s.OverScan * p / 100.0;
    g.OverX = Round32(g.MoveSteps * plan.OverScanPixels * g.FastX);
    g.OverY = Round32(g.MoveSteps * plan.OverScanPixels * g.FastY);

    plan.RangeFailed = RangeTestsFail(g, corner.X, corner.Y, plan.OverScanPixels, s.Limits);
    if (plan.Speed == 0)
        plan.Speed = 1;
    return plan;
}

const char* ScanRefusalText(const TScanPlan& plan)
{
    if (plan.Refused)
        return "Pixel count outside 4 to 2048";
    if (plan.StartOutside)
        return "The scan area starts outside the scanner's range";
    if (plan.TooFine)
        return "Too few digits per pixel: the scanner cannot resolve pixels this small";
    if (plan.TooFast)
        return "Too fast for this pixel count: each pixel needs at least two controller ticks";
    if (plan.RangeFailed)
        return "The scan area or its overscan leaves the scanner's range";
    return "";
}

bool ScanPlanOutOfRange(const TScanSetup& setup)
{
    const TScanPlan plan = PlanScan(setup, 0);
    return plan.Refused || plan.StartOutside || plan.RangeFailed;
}

TRawPoint LineRunInStart(const TScanGeometry& g, int line, bool lineScan)
{
    double ox = 0;
    double oy = 0;
    if (!lineScan) {
        ox = Round(line * g.LineX);
        oy = Round(line * g.LineY);
    }
    return {static_cast<int64_t>(g.StartX + ox - g.OverX), static_cast<int64_t>(g.StartY + oy - g.OverY)};
}

TLevelCorrection AutoLevelCorrection(const TLevelInput& in)
{
    const double a = -in.Angle;
    const double sx = std::cos(a) * in.SlopeX - std::sin(a) * in.SlopeY;
    const double sy = std::sin(a) * in.SlopeX + std::cos(a) * in.SlopeY;
    const double ex = in.Range / in.FactorX / in.Pixels;
    const double ey = in.Range / in.FactorY / in.Pixels;
    TLevelCorrection out;
    if (std::fabs(ex) > LevelThreshold)
        out.DeltaDxDz = sx / ex * SlopeWordScale;
    if (std::fabs(ey) > LevelThreshold)
        out.DeltaDyDz = -(sy / ey * SlopeWordScale);
    return out;
}

bool FrameCoversImage(int firstLine, int lastLine, int pixels)
{
    return std::abs(lastLine - firstLine) >= pixels - 2;
}

TFrameTurn NextFrame(int currentLine, int direction, bool contOnRestart)
{
    TFrameTurn t;
    if (contOnRestart) {
        t.CurrentLine = currentLine - direction;
        t.Direction = -direction;
        t.ResetFirstLine = false;
    }
    return t;
}

// ---- the program's current state ---------------------------------------------------

TScanSetup CurrentScanSetup(const TScanParams& params, const TScanArea& area)
{
    TScanSetup s;
    s.Area = area;
    s.Angle = params.Angle.load();
    s.Pixels = params.Pixels.load();
    s.Speed = params.Speed.load();
    s.OverScan = MainIni ? MainIni->ReadFloat("ScanPara", "OverScan", DefaultOverScan) : params.OverScan.load();
    s.XSensitivity = XSensitivity.load();
    s.YSensitivity = YSensitivity.load();
    const TIOScale& x = ChannelTable[SlotX];
    const TIOScale& y = ChannelTable[SlotY];
    s.FactorX = x.Factor.load();
    s.FactorY = y.Factor.load();
    s.Limits = {x.MinRaw.load(), x.MaxRaw.load(), y.MinRaw.load(), y.MaxRaw.load()};
    return s;
}

TScanSetup CurrentScanSetup(const TScanParams& params)
{
    return CurrentScanSetup(params, {params.Range.load(), params.XCenter.load(), params.YCenter.load()});
}

bool ScanToDacCoords(const TScanArea& area, int32_t& startX, int32_t& startY)
{
    const TStartCorner c = StartCorner(CurrentScanSetup(ScanParams, area));
    startX = Round32(c.X);
    startY = Round32(c.Y);
    return c.Outside;
}

bool ScanAreaOutOfRange(const TScanArea& area)
{
    return ScanPlanOutOfRange(CurrentScanSetup(ScanParams, area));
}

} // namespace qvt
