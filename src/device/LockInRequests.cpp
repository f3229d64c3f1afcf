// The lock-in request words.

#include "device/LockInRequests.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "platform/MessageBoxes.h"

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {

// The frequency word limits of BuildLockInFrequency and the ranges of the reference prescaler,
// phase code and phase shifter fields.
constexpr double TwoPow31 = 2147483648.0;
constexpr double TwoPow32 = 4294967296.0;
constexpr int32_t WordMax31 = 2147483647;
constexpr double DefaultReferenceHz = 20000.0;
constexpr double PrescalerClockHz = 5.0e6;
constexpr double PrescalerSlowBelowHz = 30.0;
constexpr int32_t PrescalerMax = 15;
constexpr int PhaseSteps = 8192;
constexpr double DegreesPerPhaseStep = 360.0 / PhaseSteps;
constexpr double ShifterClockType29 = 1.6e8;
constexpr double ShifterDelayMax = 1023.0;
constexpr int32_t ShifterGainMax = 0x1FFFF;

} // namespace

double FiniteOrZero(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// ---- pure builders -----------------------------------------------------------------

TFrequencyWords BuildLockInFrequency(double hz, bool type29)
{
    TFrequencyWords w;
    // Written as !(hz > 0.0) so that NaN is refused too; the default words have Send false, so
    // zero, negative, NaN or infinite frequencies send nothing.
    if (!(hz > 0.0) || !std::isfinite(hz))
        return w;
    w.Send = true;
    // Worked example: 1 MHz gives x = 1e6 × 2^32 / 1e7 = 429496729.6, which a non-type-29
    // controller sends as the fine word 429496730.
    double x = hz * FrequencyWordScale;
    if (type29) {
        // Type 29 splits x into whole steps of 2^31 and a remainder. For example, 10 MHz gives x =
        // 2^32, so coarse = 2 and the remainder is 0; the coarse word is 2 with the top bit set,
        // and it is limited to 16 bits.
        const double coarse = std::trunc(x / TwoPow31);
        w.HasCoarse = true;
        const uint32_t c = static_cast<uint32_t>(std::min(coarse, 65535.0)) & 0xFFFFu;
        w.CoarseWord = static_cast<int32_t>(c | 0x80000000u);
        // The remainder stays below 2^31, so a type-29 fine word never needs bit 31.
        x = std::clamp(x - coarse * TwoPow31, 0.0, TwoPow31 - 1.0);
    } else {
        x = std::clamp(x, 0.0, TwoPow32 - 1.0);
    }
    w.FineWord = static_cast<uint32_t>(Round(x));
    // Only a non-type-29 fine word can exceed 2^31 − 1, and KeptWord caps it there.
    w.KeptWord = static_cast<int32_t>(std::min<uint32_t>(w.FineWord, WordMax31));
    return w;
}

double LockInFrequencyMax(bool type29)
{
    // The largest word that rounds inside the limits of BuildLockInFrequency.
    const double words = type29 ? 65536.0 * TwoPow31 - 1.0 : TwoPow32 - 1.0;
    // For a non-type-29 controller, (2^32 − 1) / 429.4967296 ≈ 9999999.998 Hz.
    return words / FrequencyWordScale;
}

bool LockInFrequencyFits(double hz, bool type29)
{
    // NaN fails both comparisons and so does not fit.
    return hz > 0.0 && hz <= LockInFrequencyMax(type29);
}

const char* AmplitudeScaleKey(int range)
{
    // Every range other than 0 and 1, negatives included, is treated as range 2, matching
    // BuildAmplitudeRange, which forces such ranges to 2.
    switch (range) {
    case 0:
        return "Scale3";
    case 1:
        return "Scale2";
    default:
        return "Scale0";
    }
}

double AmplitudeRangeVolts(int range)
{
    switch (range) {
    case 0:
        return 0.1;
    case 1:
        return 1.0;
    default:
        return 10.0;
    }
}

int32_t AmplitudeRangeBits(int range)
{
    switch (range) {
    case 0:
        return 0x30;
    case 1:
        return 0x10;
    default:
        return 0;
    }
}

TAmplitudeRange BuildAmplitudeRange(int range, double volts, double scale, int32_t fullWord)
{
    TAmplitudeRange r;
    // A scale of 0 (a cleared settings key) would divide by zero below.
    if (!(scale > 0.0) || !std::isfinite(scale))
        scale = 1.0;
    // Negative or non-finite volts become 0 before the word is formed.
    volts = std::max(0.0, FiniteOrZero(volts));
    // An out-of-range range is forced to range 2 at full scale, with Beep set; the asked volts are
    // discarded.
    if (range < 0 || range > 2) {
        range = 2;
        r.Beep = true;
        volts = fullWord / scale;
    }
    r.Range = range;
    r.RangeBits = AmplitudeRangeBits(range);
    r.Volts = volts;
    // Worked example: scale 3276.7 words/V and 1.5 V give 4915.05, which rounds to a word of 4915,
    // and Volts becomes 4915 / 3276.7 ≈ 1.49998. With 20 V the word 65534 exceeds a full word of
    // 32767, so Fits is false, Word stays 0 and Volts stays as asked.
    const double word = Round(volts * scale);
    if (word > fullWord) {
        r.Fits = false;
        return r;
    }
    r.Word = static_cast<int32_t>(word);
    // What the word runs, not what was asked.
    r.Volts = r.Word / scale;
    return r;
}

int32_t DriveAmplitudeRegister(int32_t secondWord, int32_t word)
{
    // Bits of secondWord above 15 are shifted out; for example, secondWord 1 and word 0x12345 give
    // 0x00012345.
    return static_cast<int32_t>((static_cast<uint32_t>(secondWord) << 16) | (static_cast<uint32_t>(word) & 0xFFFFu));
}

double DriveMonitorFactor(double scale)
{
    // Equals 1 / (2048 × scale).
    return 1.0 / scale / 65536.0 * 32.0;
}

TReferenceFrequency BuildReferenceFrequency(double hz)
{
    // An invalid frequency falls back to 20 kHz, and Hz records that fallback.
    if (!(hz > 0.0) || !std::isfinite(hz))
        hz = DefaultReferenceHz;
    TReferenceFrequency r;
    r.Hz = hz;
    // Worked example: 20 kHz gives 20000 × 429.4967296 / 16 = 536870.912, which rounds to 536871.
    r.Register3 = static_cast<int32_t>(std::min(Round(hz * FrequencyWordScale / 16.0), double(WordMax31)));
    // Below 30 Hz the prescaler is 15. Otherwise it is the smallest d with 2^d ≥ trunc(5 MHz /
    // hz), up to 15; for 20 kHz the ratio is 250, 2^7 = 128 is too small and 2^8 = 256 is not, so
    // d = 8.
    if (hz < PrescalerSlowBelowHz) {
        r.Prescaler = PrescalerMax;
    } else {
        const double ratio = std::trunc(PrescalerClockHz / hz);
        int32_t d = 0;
        while (d < PrescalerMax && std::ldexp(1.0, d) < ratio)
            ++d;
        r.Prescaler = d;
    }
    return r;
}

int32_t LockInGainRegister(int32_t gain, int32_t prescaler)
{
    // Gain bits from bit 16 upward would merge with the prescaler field.
    return static_cast<int32_t>(static_cast<uint32_t>(gain) | (static_cast<uint32_t>(prescaler) << 16));
}

TLockInPhase BuildLockInPhase(int harmonic, double degrees)
{
    // The harmonic fills the top four bits of the word, hence 1..15.
    harmonic = std::clamp(harmonic, 1, 15);
    // fmod keeps the sign, so a negative angle is wrapped once more, e.g. −90° becomes 270°.
    double phase = std::fmod(FiniteOrZero(degrees), 360.0);
    if (phase < 0.0)
        phase += 360.0;
    // An angle just under 360° would round to 8192; the clamp keeps it at 8191. For example, 90°
    // gives code 2048, and Degrees reads back 90.
    const auto code = static_cast<int32_t>(std::clamp(Round(phase / DegreesPerPhaseStep), 0.0, PhaseSteps - 1.0));
    TLockInPhase p;
    p.Degrees = code * DegreesPerPhaseStep;
    p.Word = static_cast<uint32_t>(code) | (static_cast<uint32_t>(harmonic) << 28);
    return p;
}

TPhaseShifter BuildPhaseShifter(int32_t gain, double phase, double hz, double lockInPhase, const TControllerCaps& caps)
{
    int32_t n = 0;
    double e = 0.0;
    const bool validHz = hz > 0.0 && std::isfinite(hz);
    // Type 29 picks the smallest divider exponent n in 0..7 whose delay units per period, 1.6e8 /
    // hz / 2^n, do not exceed 1023, and uses 7 when none qualifies. At 100 kHz, 1600 is too large
    // and 800 is not, so n = 1 and e = 800.
    if (caps.Type29() && validHz) {
        n = 7;
        for (int i = 0; i <= 7; ++i) {
            if (ShifterClockType29 / hz / std::ldexp(1.0, i) <= ShifterDelayMax) {
                n = i;
                break;
            }
        }
        e = ShifterClockType29 / hz / std::ldexp(1.0, n);
    } else if (caps.Type26() && validHz) {
        // Any other controller, or an invalid frequency, leaves e at 0, so the delay is 0.
        e = LockInClockHz / hz;
    }
    const auto g = static_cast<uint32_t>(std::clamp(gain, 0, ShifterGainMax));
    // The delay is the combined phase as a fraction of one period of e units; for example, e = 800
    // and 90° give 200.
    const double delayValue = Round(FiniteOrZero((phase + lockInPhase) * e / 360.0));
    // Clamping first keeps the int64 conversion defined; only the low 10 bits are kept, so a
    // negative delay wraps, e.g. −1 becomes 1023.
    const auto delay = static_cast<uint32_t>(static_cast<int64_t>(std::clamp(delayValue, -1.0e9, 1.0e9))) & 0x3FFu;
    const auto nBits = static_cast<uint32_t>(n) << 10;
    TPhaseShifter s;
    // The gain field starts at bit 14 in the gain register and at bit 15 in the Q-control
    // register; n occupies bits 10 and up, and the delay bits 0..9.
    if (caps.ShifterInGainRegister()) {
        s.Register = RegLiaGain;
        s.Value = static_cast<int32_t>((g << 14) | nBits | delay);
    } else {
        s.Register = RegQControl;
        s.Value = static_cast<int32_t>((g << 15) | nBits | delay);
    }
    return s;
}

bool BuildLockInFilter(int filter, const TSetFilterRecord& coefficients, int32_t lockInGain, TSetFilterRecord& out)
{
    // An out-of-range filter leaves `out` untouched.
    if (filter < 0 || filter >= LockInFilterCount)
        return false;
    out = coefficients;
    // The table record is copied with its filter index replaced. For filters 6 and 7 with a
    // positive lock-in gain, coefficient 7 is then scaled by 729/1024, so 2048 becomes 1458.
    out.Filter = filter;
    // With the sync filter on, the last two filters see a larger signal.
    if (filter >= 6 && lockInGain > 0)
        out.Coefficients[7] = static_cast<int32_t>(Round(out.Coefficients[7] / 1024.0 * 729.0));
    return true;
}

TSetMultiLiaRecord BuildMultiLockIn(int k, const TMultiLockInChannel& channel)
{
    TSetMultiLiaRecord r;
    r.Index = k;
    r.InputAddress = channel.Address;
    r.Setpoint = channel.Setpoint;
    // A channel that is off sends Ki 0. Only lock-ins 2 and 3 carry an amplitude word, shifted
    // left by 15; the others keep the record's default.
    r.Ki = channel.On ? channel.Ki : 0;
    if (k == 2 || k == 3)
        r.AmplitudeWord = static_cast<int32_t>(static_cast<uint32_t>(channel.AmplitudeWord) << 15);
    return r;
}

TDncStatus DecodeDncStatus(const TDncStatusRecord& record, bool readOk)
{
    TDncStatus s;
    // A failed read returns the default status: no flags and all words 0.
    if (!readOk)
        return s;
    s.Overload = (record.Words[2] & DncStatusOverload) != 0;
    s.QClip = (record.Words[2] & DncStatusQClip) != 0;
    s.Kept = record.Words[3];
    s.Results[0] = record.Words[0];
    s.Results[1] = record.Words[1];
    s.Results[2] = record.Words[4];
    s.Results[3] = record.Words[5];
    return s;
}

} // namespace qvt
