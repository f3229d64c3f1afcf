#include "sim/SimController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qvt;
using namespace qvt::sim;

namespace {

SimConfig Fast()
{
    SimConfig c;
    c.Clock = ClockMode::Fast;
    return c;
}

template <class Rec> bool Send(SimController& sim, uint32_t code, const Rec& rec)
{
    return sim.Control(code, &rec, sizeof rec, nullptr, 0, nullptr);
}

int32_t Read(SimController& sim, int32_t address)
{
    int32_t value = 0;
    sim.Control(IOCTL_READ_REG, &address, 4, &value, 4, nullptr);
    return value;
}

void Wait(SimController& sim, int32_t us)
{
    while (us > 0) {
        const int32_t chunk = std::min(us, DelayChunkMax);
        ASSERT_TRUE(Send(sim, IOCTL_DELAY, chunk));
        us -= chunk;
    }
}

// Gain 1, ±1 V range, `volts` of drive at `hz`.
void Drive(SimController& sim, double hz, double volts)
{
    ASSERT_TRUE(Send(sim, IOCTL_SET_CONTROL, int32_t{0x10 | 0xE}));
    ASSERT_TRUE(Send(sim, IOCTL_SET_AMPLITUDE, static_cast<int32_t>(std::lround(volts * 65535.0))));
    ASSERT_TRUE(Send(sim, IOCTL_SET_FREQUENCY, static_cast<int32_t>(std::lround(hz * 4294967296.0 / 1.0e7))));
}

struct Mean {
    double Amplitude = 0.0;
    double PhaseDeg = 0.0;
};

Mean Settled(SimController& sim, double hz, double volts)
{
    Drive(sim, hz, volts);
    Wait(sim, 100000); // 0.1 s: many ring-down times and filter constants
    double x = 0.0;
    double y = 0.0;
    double a = 0.0;
    for (int i = 0; i < 20; ++i) {
        x += Read(sim, ReadAddrResonanceX);
        y += Read(sim, ReadAddrResonanceY);
        a += Read(sim, ReadAddrResonanceAmplitude);
    }
    return {a / 20.0 / SimCantilever::CordicGain, std::atan2(y, x) * 180.0 / M_PI};
}

TEST(SimCantilever, SettledResponseIsADrivenDampedOscillator)
{
    SimController sim(Fast());
    EXPECT_DOUBLE_EQ(sim.DriveVolts(), 0.0);
    const Mean below = Settled(sim, 10000.0, 0.5);
    const Mean peak = Settled(sim, 21000.0, 0.5);
    EXPECT_NEAR(sim.DriveFrequencyHz(), 21000.0, 0.01);
    EXPECT_NEAR(sim.DriveVolts(), 0.5, 1e-4);
    const Mean half = Settled(sim, 21000.0 * (1.0 + 1.0 / 400.0), 0.5); // f0 + half the width
    const Mean above = Settled(sim, 30000.0, 0.5);

    // Static deflection 0.025 nm → 0.0025 V; Q 200 at the peak.
    const double staticDigits = 0.5 * 0.05 * 0.1 / SimCantilever::DigitVolts;
    EXPECT_NEAR(peak.Amplitude / staticDigits, 200.0, 4.0);
    EXPECT_NEAR(peak.PhaseDeg, 90.0, 1.0);
    EXPECT_NEAR(half.Amplitude / peak.Amplitude, 1.0 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(half.PhaseDeg, 135.0, 2.0);
    // Off resonance the thermal motion passing the 1 ms filter is a few percent.
    EXPECT_NEAR(below.Amplitude / staticDigits, 1.0 / (1.0 - 0.2268), 0.12);
    EXPECT_NEAR(below.PhaseDeg, 0.0, 5.0);
    EXPECT_GT(std::abs(above.PhaseDeg), 170.0);

    // The reference phase turns the outputs; the phase channel reads millidegrees.
    Drive(sim, 21000.0, 0.5);
    ASSERT_TRUE(Send(sim, IOCTL_SET_PHASE, int32_t{0x10000000 | 6144})); // 270°
    Wait(sim, 50000);
    EXPECT_NEAR(Read(sim, ReadAddrResonancePhase) / 1000.0, 0.0, 2.0);
}

TEST(SimCantilever, UndrivenLeverShowsThermalNoiseStrongestAtResonance)
{
    SimController sim(Fast());
    auto rms = [&](double hz) {
        Drive(sim, hz, 0.0);
        double sum = 0.0;
        for (int i = 0; i < 400; ++i) {
            Wait(sim, 2000);
            const double x = Read(sim, ReadAddrResonanceX);
            sum += x * x;
        }
        return std::sqrt(sum / 400.0);
    };
    const double far = rms(12000.0);
    const double atPeak = rms(21000.0);
    EXPECT_GE(far, 100.0);
    EXPECT_GT(atPeak, 10.0 * far);
}

TEST(SimCantilever, SlowFilterAndFastSweepsLagAndLargeSignalsOverload)
{
    SimController sim(Fast());
    // A step onto the resonance: the output needs the ring-down to build up.
    Drive(sim, 21000.0, 0.5);
    Wait(sim, 300);
    const double early = Read(sim, ReadAddrResonanceAmplitude);
    Wait(sim, 100000);
    const double late = Read(sim, ReadAddrResonanceAmplitude);
    EXPECT_LT(early, 0.3 * late);

    // The filter records of the 6 dB/oct table's ends decode to their time constants.
    int32_t fast[8] = {0x7FFFFFFF,
                       0,
                       0,
                       0x7FFFFFFF,
                       static_cast<int32_t>(0.743354 * 2147483648.0),
                       static_cast<int32_t>(0.223712 * 2147483648.0),
                       0,
                       0};
    EXPECT_NEAR(SimCantilever::DecodeTimeConstant(fast), 2.0e-4, 1e-6);
    fast[4] = static_cast<int32_t>(0.005672 * 2147483648.0);
    EXPECT_NEAR(SimCantilever::DecodeTimeConstant(fast), 5.0, 1e-3);
    TSetFilterRecord record;
    record.Filter = 6;
    std::copy(fast, fast + 8, record.Coefficients);
    ASSERT_TRUE(Send(sim, IOCTL_SET_FILTER, record));
    EXPECT_NEAR(sim.LockInTimeConstant(), 5.0, 1e-3);

    // Gain 100 and the full ±10 V drive at resonance: far beyond 10 V at the input.
    TDncStatusRecord status;
    ASSERT_TRUE(sim.Control(IOCTL_READ_DNC_STATUS, nullptr, 0, &status, sizeof status, nullptr));
    EXPECT_EQ(status.Words[2] & DncStatusOverload, 0);
    ASSERT_TRUE(Send(sim, IOCTL_SET_CONTROL, int32_t{0x8}));
    ASSERT_TRUE(Send(sim, IOCTL_SET_AMPLITUDE, int32_t{65535}));
    Wait(sim, 100000);
    ASSERT_TRUE(sim.Control(IOCTL_READ_DNC_STATUS, nullptr, 0, &status, sizeof status, nullptr));
    EXPECT_EQ(status.Words[2] & DncStatusOverload, DncStatusOverload);
}

// What each controller type makes of the lock-in's codes: the drive word's
// width, the input gain's bits, the harmonic in the phase word.
class SimLockInOfType : public ::testing::TestWithParam<int> {
protected:
    // The settled amplitude (digits) with `control` and the drive word `word` at `hz`.
    static double Amplitude(SimController& sim, int32_t control, int32_t word, double hz)
    {
        EXPECT_TRUE(Send(sim, IOCTL_SET_CONTROL, control));
        EXPECT_TRUE(Send(sim, IOCTL_SET_AMPLITUDE, word));
        EXPECT_TRUE(Send(sim, IOCTL_SET_FREQUENCY, static_cast<int32_t>(std::lround(hz * 4294967296.0 / 1.0e7))));
        Wait(sim, 100000);
        double a = 0.0;
        for (int i = 0; i < 20; ++i)
            a += Read(sim, ReadAddrResonanceAmplitude);
        return a / 20.0 / SimCantilever::CordicGain;
    }
};

TEST_P(SimLockInOfType, DriveWordInputGainAndHarmonicAreThoseOfTheType)
{
    const int type = GetParam();
    SimConfig c = Fast();
    c.ControllerType = type;
    // A lever without thermal or electronic noise: the ratios are the gains.
    c.Cantilever.Temperature = 0.0;
    c.Cantilever.WhiteNoiseDigits = 0.0;
    SimController sim(c);
    const int32_t full = type > 25 ? 65535 : 2047;

    // The full word runs the range's full voltage, half the word half of it.
    ASSERT_TRUE(Send(sim, IOCTL_SET_CONTROL, int32_t{0x10 | 0xE}));
    ASSERT_TRUE(Send(sim, IOCTL_SET_AMPLITUDE, full));
    EXPECT_DOUBLE_EQ(sim.DriveVolts(), 1.0);
    ASSERT_TRUE(Send(sim, IOCTL_SET_AMPLITUDE, full / 2));
    EXPECT_NEAR(sim.DriveVolts(), 0.5, 1.0 / full);

    // Input gain: bits 14 gain 1, 12 gain 10, 8 gain 100 (type 29 stops at 10).
    // Off resonance, 0.1 V of drive: far below the input's limit at any gain.
    const int32_t word = static_cast<int32_t>(std::lround(0.1 * full));
    const double one = Amplitude(sim, 0x10 | 0xE, word, 10000.0);
    const double ten = Amplitude(sim, 0x10 | 0xC, word, 10000.0);
    const double low = Amplitude(sim, 0x10 | 0x8, word, 10000.0);
    EXPECT_NEAR(ten / one, 10.0, 0.01);
    EXPECT_NEAR(low / one, type == 29 ? 10.0 : 100.0, 0.1);

    // The harmonic: the first gives the resonance, the second nothing of a
    // linear lever; a type without harmonics refuses the second.
    const double first = Amplitude(sim, 0x10 | 0xE, word, 21000.0);
    const bool taken = Send(sim, IOCTL_SET_PHASE, int32_t{0x20000000});
    EXPECT_EQ(taken, type > 25);
    const double second = Amplitude(sim, 0x10 | 0xE, word, 21000.0);
    if (taken)
        EXPECT_LT(second, 0.001 * first);
    else
        EXPECT_NEAR(second, first, 0.001 * first);
}

INSTANTIATE_TEST_SUITE_P(Types, SimLockInOfType, ::testing::Values(25, 26, 29));

// The multi lock-in demodulates behind the same input amplifier: gain 10
// reads ten times the signal, on type 29 through its gain-10 bits.
TEST_P(SimLockInOfType, TheMultiLockInReadsThroughTheInputGain)
{
    const int type = GetParam();
    if (type == 25)
        GTEST_SKIP() << "no multi lock-in";
    SimConfig c = Fast();
    c.ControllerType = type;
    SimController sim(c);
    TSetMultiLiaRecord lia;
    lia.Index = 2;
    lia.AmplitudeWord = 6554 << 15; // 1 V
    ASSERT_TRUE(Send(sim, IOCTL_SET_MULTI_LIA, lia));
    const TWriteRegRecord freq{RegLia2Freq, static_cast<int32_t>(std::lround(10000.0 * 429.4967296))};
    ASSERT_TRUE(Send(sim, IOCTL_WRITE_REG, freq));
    auto amplitude = [&](int32_t gainBits) {
        EXPECT_TRUE(Send(sim, IOCTL_SET_CONTROL, gainBits));
        double a = 0.0;
        for (int i = 0; i < 20; ++i)
            a += std::hypot(Read(sim, ReadAddrLia2X), Read(sim, ReadAddrLia2Y));
        return a / 20.0;
    };
    const double one = amplitude(0xE);
    EXPECT_GT(one, 1000.0);
    EXPECT_NEAR(amplitude(type == 29 ? 0x8 : 0xC) / one, 10.0, 0.5);
}

TEST(SimCantilever, TheFirstSubVersionOfTypeTwentySixHasNoHarmonics)
{
    SimConfig c = Fast();
    c.SubVersion = 1;
    SimController sim(c);
    EXPECT_FALSE(Send(sim, IOCTL_SET_PHASE, int32_t{0x20000000}));
    EXPECT_TRUE(Send(sim, IOCTL_SET_PHASE, int32_t{0x10000000}));
}

} // namespace
