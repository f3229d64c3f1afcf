#include "sim/SimLockIn.h"

#include "protocol/ControlCodes.h"

#include <cstring>

namespace qvt::sim {

SimLockIn::SimLockIn(const SimConfig& config) : absent_(false), failing_(config.Faults.FailAllRequests) {}

bool SimLockIn::Control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t* returned)
{
    // Zeroed before any check, so every refused request reports no bytes returned.
    if (returned)
        *returned = 0;
    std::lock_guard lock(mutex_);
    // Counted before the failing check, so refused requests appear in RequestCount too.
    ++requests_;
    if (failing_)
        return false;

    if (code == IOCTL_LOCKIN_STATUS) {
        // The status request may carry no input or one word, but its output must be exactly 4
        // bytes.
        if ((inSize != 0 && inSize != 4) || outSize != 4 || out == nullptr)
            return false;
        const int32_t status = absent_ ? -1 : 0;
        std::memcpy(out, &status, 4);
        if (returned)
            *returned = 4;
        return true;
    }

    int32_t* target = nullptr;
    switch (code) {
    case IOCTL_LOCKIN_FREQUENCY:
        target = &frequencyWord_;
        break;
    case IOCTL_LOCKIN_CONTROL:
        target = &controlWord_;
        break;
    case IOCTL_LOCKIN_AMPLITUDE:
        target = &amplitudeWord_;
        break;
    case IOCTL_LOCKIN_PHASE:
        target = &phaseWord_;
        break;
    default:
        return false; // unknown, or built but never sent
    }
    // A write needs exactly one input word; an output buffer of 4 bytes is accepted but never
    // filled, and returned stays 0.
    if (inSize != 4 || in == nullptr || (outSize != 0 && outSize != 4))
        return false;
    int32_t word = 0;
    std::memcpy(&word, in, 4);
    // An out-of-range amplitude is refused and the previous word is kept.
    if (code == IOCTL_LOCKIN_AMPLITUDE && (word < 0 || word > 2047))
        return false; // an 11-bit output word
    *target = word;
    return true;
}

size_t SimLockIn::BulkRead(void*, size_t, int)
{
    // The lock-in streams nothing, so a bulk read always yields 0 bytes.
    return 0;
}

void SimLockIn::SetAbsent(bool absent)
{
    std::lock_guard lock(mutex_);
    absent_ = absent;
}

void SimLockIn::SetFailing(bool failing)
{
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

int32_t SimLockIn::FrequencyWord() const
{
    std::lock_guard lock(mutex_);
    return frequencyWord_;
}

int32_t SimLockIn::ControlWord() const
{
    std::lock_guard lock(mutex_);
    return controlWord_;
}

int32_t SimLockIn::AmplitudeWord() const
{
    std::lock_guard lock(mutex_);
    return amplitudeWord_;
}

double SimLockIn::OutputVolts() const
{
    std::lock_guard lock(mutex_);
    const int32_t bits = controlWord_ & 0x30;
    // Example: control bits 0x30 give 0.01 V full scale, so amplitude 2047 gives 0.01 V and 1024
    // gives about 0.005 V.
    const double fullScale = bits == 0x00 ? 10.0 : bits == 0x20 ? 1.0 : bits == 0x10 ? 0.1 : 0.01;
    return amplitudeWord_ / 2047.0 * fullScale;
}

int32_t SimLockIn::PhaseWord() const
{
    std::lock_guard lock(mutex_);
    return phaseWord_;
}

int64_t SimLockIn::RequestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace qvt::sim
