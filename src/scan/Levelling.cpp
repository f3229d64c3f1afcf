/*
 * Converts between the raw plane slopes and the angles shown to the operator. The unit prefixes
 * and factors of the Z and X/Y channels give a digits-to-angle factor. ShowLevelSlope formats a
 * slope as an angle or a raw number and limits it, and TypedLevelSlope inverts that conversion.
 * The drag helpers map a slider position to a slope.
 */
#include "scan/Levelling.h"

#include "core/NumberText.h"
#include "device/ChannelTable.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvt {

bool LevelPrefixFactor(const QString& unit, double& factor)
{
    // The position i in this string gives 10^(6 − 3i): M = 10^6, space = 1, n (index 5) = 10^−9.
    static const QString prefixes = QString::fromUtf8("Mk mµnpf");
    if (unit.isEmpty())
        return false;
    const int i = prefixes.indexOf(unit.at(0));
    if (i < 0)
        return false;
    factor = std::pow(10.0, 6 - 3 * i);
    return true;
}

bool LevelAngleFactor(const QString& zUnit, double zFactor, const QString& xUnit, double xFactor, double& angleFactor)
{
    // Both units must begin with the same character before their prefixes are compared.
    if (zUnit.isEmpty() || xUnit.isEmpty() || zUnit.at(0) != xUnit.at(0))
        return false;
    double pz = 0, px = 0;
    if (!LevelPrefixFactor(zUnit, pz) || !LevelPrefixFactor(xUnit, px))
        return false;
    const double fz = pz * zFactor, fx = px * xFactor;
    if (fx == 0.0)
        return false;
    // The physical ratio is divided by 2^24 to give the angle factor per slope digit.
    angleFactor = fz / fx / 16777216.0;
    return angleFactor != 0.0 && std::isfinite(angleFactor);
}

bool LevelDegreeFactors(double& angleX, double& angleY)
{
    const TIOScale& z = ChannelTable[SlotZ];
    const TIOScale& x = ChannelTable[SlotX];
    const TIOScale& y = ChannelTable[SlotY];
    double fx = 0, fy = 0;
    if (!LevelAngleFactor(z.UnitName, z.Factor.load(), x.UnitName, x.Factor.load(), fx) ||
        !LevelAngleFactor(z.UnitName, z.Factor.load(), y.UnitName, y.Factor.load(), fy))
        return false;
    angleX = fx;
    angleY = fy;
    return true;
}

QString LevelSlopeText(const QString& axis, double slope)
{
    double fx = 0, fy = 0;
    const bool degrees = LevelDegreeFactors(fx, fy);
    return ShowLevelSlope(axis, slope, degrees, axis == "y" ? fy : fx).Text;
}

TLevelShown ShowLevelSlope(const QString& axis, double slope, bool inDegrees, double angleFactor)
{
    TLevelShown s;
    s.Slope = slope;
    const QString head = "dz/d" + axis + "=";
    if (inDegrees && angleFactor != 0.0) {
        // If slope · factor is 1, the angle is 45°; it is clamped to 10°, and the slope is then
        // marked as limited.
        double angle = std::atan(slope * angleFactor) * 180.0 / std::numbers::pi;
        angle = std::clamp(angle, -LevelAngleLimit, LevelAngleLimit);
        s.Text = head + FixedPointText(angle, 6, 3) + QString::fromUtf8("°");
        if (std::abs(angle) == LevelAngleLimit) {
            // The tilt keeps its direction at the limit.
            s.Slope = std::copysign(LevelLimitSlope, angle) / angleFactor;
            s.Limited = true;
        }
    } else {
        // Raw slopes are shown with no decimals.
        s.Text = head + FixedPointText(slope, 6, 0);
    }
    return s;
}

double TypedLevelSlope(double value, bool inDegrees, double angleFactor)
{
    if (inDegrees && angleFactor != 0.0)
        return std::tan(value * std::numbers::pi / 180.0) / angleFactor;
    return value;
}

double DraggedLevelSlope(double x, double base)
{
    // At 72 the slope equals the base, and each 20 pixels to either side adds or takes away one
    // base.
    return ((x - LevelDragCentre) / LevelDragPixelsPerBase + 1.0) * base;
}

double LevelDragBaseFor(double activeSlope, double storedDxDz)
{
    return activeSlope != 0.0 ? activeSlope : storedDxDz;
}

} // namespace qvt
