/*
 * Simulates the controller box behind the driver's request interface. Control checks each request
 * code's buffer sizes against the code table and the fault settings, runs it under mutex_ through
 * HandleLocked (and ScopeLocked or GoXYLocked), logs it, and hands new crash, guard and unmodelled
 * records to the listener after the lock is let go. It then spends the request's latency on the
 * clock, and for a move it blocks and signals the move's end. The sub-models (outputs, Z loop,
 * move generator, tip, cantilever, scope, coarse and frame motors) are brought to the clock's time
 * by AdvanceLocked before anything that reads or changes them. Methods ending in Locked expect
 * mutex_ held, and each public getter takes it. A process-wide registry collects the crash and
 * guard records that no one cleared.
 */
#include "sim/SimController.h"

#include "sim/SimWiring.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

namespace qvt::sim {

namespace {

// Copies sizeof(Record) bytes, so the caller must already know `in` holds that many. Control
// checks inSize against the table before any handler runs. memcpy reads a byte buffer of any
// alignment into the record.
template <typename Record> Record Decode(const void* in)
{
    Record r;
    std::memcpy(&r, in, sizeof(Record));
    return r;
}

// The index-th 4-byte word of the buffer, in the host's byte order. It is read through memcpy, so
// any alignment is accepted.
int32_t Word(const void* in, size_t index)
{
    int32_t w = 0;
    std::memcpy(&w, static_cast<const char*>(in) + index * 4, 4);
    return w;
}

// Writes exactly 4 bytes, so the request's reply must be at least one word long. The table's
// OutSize, checked in Control, is what guarantees that.
void PutWord(void* out, int32_t value)
{
    std::memcpy(out, &value, 4);
}

// The module loop's weights: k0, k1 of a USB box's PI, q0..q2 of the type-29 PID.
constexpr int32_t RegModuleK0 = 67;
constexpr int32_t RegModuleK1 = 68;
constexpr int32_t RegModuleQ0 = 83;
constexpr int32_t RegModuleQ1 = 84;
constexpr int32_t RegModuleQ2 = 85;

// The register pages that read back what was written (fast feedback, scan
// generator, filters, slope, and the auxiliary page of type 29).
bool IsReadBackPage(int32_t reg)
{
    // Ranges are inclusive: 130 lies in the 128–159 page and gives true, while 100 gives false.
    // ReadAtLocked returns the stored register only for these pages and for addresses up to 63;
    // any other address reads 0.
    return (reg >= 64 && reg <= 85) || (reg >= 128 && reg <= 159) || (reg >= 192 && reg <= 213) ||
           (reg >= 256 && reg <= 287) || (reg >= 384 && reg <= 389) || (reg >= 400 && reg <= 426);
}

// These bits are counted on their rising edges when RegControl2 is written, by comparing the new
// value with the one stored before.
constexpr uint32_t Control2RunInBit = 0x1;
constexpr uint32_t Control2FirstLineBit = 0x2;

// Stray values lie above the program's random echo range, so they can never
// be mistaken for a written value.
constexpr int32_t StrayEchoBase = 2000000000;

} // namespace

// Each random stream gets its own seed: the controller's own (Seed mixed with a constant), the
// cantilever's (Seed) and the noise frames' (Seed + 21). With one Seed the streams differ from
// each other but repeat from run to run.
SimController::SimController(const SimConfig& config)
    : config_(config), clock_(config.Clock), faults_(config.Faults), absent_(config.Absent),
      random_(config.Seed ^ 0xA5A5A5A5u), outputs_(config), inputs_(config), zLoop_(config), scanner_(config),
      coarse_(config), tip_(config), spekt_(config), cantilever_(config.Cantilever, config.Seed),
      noiseFrames_(config.Cantilever, config.Seed + 21), frameMotor_(config.FrameMotor), photodiode_(config.Photodiode),
      logging_(config.LogRequests)
{
    // The loop learns the coarse position's sample offset before it takes Z, so it starts against
    // the surface where the coarse motor left it.
    zLoop_.SetSampleOffset(coarse_.OffsetDigits());
    fastScan_.Usb = config_.Usb;
    zLoop_.SetZ(outputs_.Z());
    log_.reserve(static_cast<size_t>(std::max(0, config_.LogCapacity)));
    // Mirrors each DAC output's starting value into the register file. Register reads of a DAC
    // page then match the outputs before anything is written. Only numbers that SimOutputs accepts
    // as DAC registers are copied.
    for (int n = 1; n <= DacCount; ++n) {
        const int32_t reg = RegDacBase + n - 1;
        if (SimOutputs::IsDacRegister(reg))
            registers_[reg] = outputs_.Dac(n);
    }
    // Done last, so the registry only ever holds a fully built controller.
    Register();
}

namespace {

// Every controller of the process, and the records of those gone uncleared.
struct Registry {
    // Held before any controller's own mutex. UnclearedLine and the Clear calls lock each
    // controller while this one is held, so that order must be kept everywhere.
    std::mutex Mutex;
    std::vector<SimController*> Alive;
    QStringList Gone;
};

Registry& Controllers()
{
    // A function-local static is set up once, even when several threads call first; the registry
    // object itself is never deleted.
    static Registry* registry = new Registry; // outlives every static controller
    return *registry;
}

// The line of a controller's uncleared records; empty when it has none.
QString UnclearedLine(const SimController& sim)
{
    // Each count and list is fetched through the public getters, so each takes the controller's
    // lock on its own. A count can exceed the kept list; with none kept, the first record's text
    // stays empty, e.g. "3 crash record(s), the first: ".
    const int64_t crashes = sim.CrashCount();
    const int64_t guards = sim.GuardViolationCount();
    QStringList parts;
    if (crashes > 0) {
        const std::vector<SimCrash> kept = sim.Crashes();
        parts << QStringLiteral("%1 crash record(s), the first: %2")
                     .arg(crashes)
                     .arg(kept.empty() ? QString() : SimController::CrashText(kept.front()));
    }
    if (guards > 0) {
        const std::vector<GuardViolation> kept = sim.GuardViolations();
        parts << QStringLiteral("%1 guard record(s), the first: %2")
                     .arg(guards)
                     .arg(kept.empty() ? QString() : SimController::GuardText(kept.front()));
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

// Called at the end of the constructor, under the registry lock.
void SimController::Register()
{
    Registry& r = Controllers();
    std::lock_guard lock(r.Mutex);
    r.Alive.push_back(this);
}

// The uncleared records are turned into a line before the controller leaves the list.
// TakeUnclearedRecords still reports a controller that was destroyed with crashes or guard records
// outstanding.
SimController::~SimController()
{
    Registry& r = Controllers();
    std::lock_guard lock(r.Mutex);
    if (const QString line = UnclearedLine(*this); !line.isEmpty())
        r.Gone << line;
    r.Alive.erase(std::remove(r.Alive.begin(), r.Alive.end(), this), r.Alive.end());
}

// Returns the lines of destroyed controllers, then one line per live controller with records and
// clears those records. Each record is then reported by at most one call. Gone is swapped out, so
// it starts empty again.
QStringList SimController::TakeUnclearedRecords()
{
    Registry& r = Controllers();
    std::lock_guard lock(r.Mutex);
    QStringList lines;
    lines.swap(r.Gone);
    for (SimController* sim : r.Alive) {
        if (const QString line = UnclearedLine(*sim); !line.isEmpty()) {
            lines << line;
            sim->ClearCrashes();
            sim->ClearGuardViolations();
        }
    }
    return lines;
}

// Zeroes *returned first, so a refused or unknown request reports 0 bytes written.
bool SimController::Control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t* returned)
{
    if (returned)
        *returned = 0;
    // An unknown code gives null here: sizesOk is then false and the request is refused, but it is
    // still counted and logged.
    const TControlCodeInfo* info = FindControlCode(code);
    After after;
    after.SpendUs = config_.RequestLatencyUs;
    bool ok = false;
    size_t written = 0;
    QStringList told; // allocates only when something is told
    std::function<void(const QString&)> listener;
    {
        std::lock_guard lock(mutex_);
        ++requestCount_;
        // A USB box's request may have a different input size than the card's for the same code.
        const uint32_t expectedIn = info ? (config_.Usb ? info->UsbInSize : info->InSize) : 0;
        const bool sizesOk = info && info->Sent && inSize == expectedIn && outSize == info->OutSize &&
                             (inSize == 0 || in != nullptr) && (outSize == 0 || out != nullptr);
        // FailCode 0 means "no code fails". FailAllRequests refuses everything, valid or not.
        const bool failed = faults_.FailAllRequests || (faults_.FailCode != 0 && faults_.FailCode == code);
        if (sizesOk && !failed) {
            ok = HandleLocked(code, in, out, outSize, after);
            // A negative ReplyBytes means the whole reply buffer counts as written; READ_SPEKT
            // sets fewer bytes when its run has produced fewer words.
            written = ok ? (after.ReplyBytes >= 0 ? static_cast<size_t>(after.ReplyBytes) : outSize) : 0;
        }
        // Every request is logged, refused ones included, with its success flag.
        LogLocked(code, in, inSize, outSize, out, ok);
        if (recordListener_)
            TakeNewRecordsLocked(told);
        // The listener is copied so that it runs after the lock is released, in the order the
        // records were taken.
        if (!told.empty())
            listener = recordListener_;
    }
    for (const QString& line : told)
        listener(line);
    // SpendUs is the configured latency plus any IOCTL_DELAY count. BlockNs is a real sleep that
    // keeps the queue of moves from running far ahead of the instrument.
    clock_.Spend(after.SpendUs);
    if (after.BlockNs > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(after.BlockNs));
    // GoXYLocked raised unreleased_ for this request. Only after it is lowered can
    // CompleteMovesLocked signal or schedule the end of the moves.
    if (after.MoveQueued) {
        // The request is back with its caller: only now may the move's end be signalled.
        std::lock_guard lock(mutex_);
        --unreleased_;
        CompleteMovesLocked();
    }
    if (returned)
        *returned = written;
    return ok;
}

bool SimController::HandleLocked(uint32_t code, const void* in, void* out, size_t outSize, After& after)
{
    switch (code) {
    // The module's computed words are refreshed by running its loop on a fresh sample of its input
    // up to now. Plain register reads go through ReadAddressLocked, which advances the instrument
    // first.
    case IOCTL_READ_REG: {
        const int32_t reg = Word(in, 0);
        // The module's own words (its input, error, products and output)
        // are what its loop made of them by now.
        if (!absent_ && HasModuleRegisters() && SimFastFeedback::IsComputed(reg)) {
            FastFeedbackLocked(true);
            PutWord(out, registers_[reg]);
            return true;
        }
        // An absent box answers every read with all ones.
        PutWord(out, absent_ ? -1 : ReadAddressLocked(reg));
        return true;
    }
    case IOCTL_WRITE_REG: {
        const auto w = Decode<TWriteRegRecord>(in);
        WriteRegisterLocked(w.Register, w.Value);
        return true;
    }
    // The count is added to the clock's spend in microseconds, with no real wait. For example, a
    // count of 500 with a latency of 20 advances the clock by 520 µs. Negative counts or counts
    // above DelayChunkMax are refused.
    case IOCTL_DELAY: {
        const int32_t count = Word(in, 0);
        if (count < 0 || count > DelayChunkMax)
            return false;
        after.SpendUs += count;
        return true;
    }
    // Bits 0xE are the input gain (see InputGainLocked). When they change, the loop is first run
    // to now so the past is computed with the old gain. DriveChangedLocked then applies the new
    // word's gain and drive range to the cantilever.
    case IOCTL_SET_CONTROL:
        // The loop ran with the gain before until now.
        if (((controlWord_ ^ Word(in, 0)) & 0xE) != 0)
            AdvanceLocked(clock_.NowNs());
        controlWord_ = Word(in, 0);
        DriveChangedLocked(clock_.NowNs());
        return true;
    case IOCTL_SET_Z_RANGE: {
        // The time before the change runs with the old range. After a refused record the request
        // fails; otherwise the loop takes the Z the outputs now hold.
        AdvanceLocked(clock_.NowNs());
        if (!outputs_.SetZRange(Decode<TZRangeRecord>(in)))
            return false;
        zLoop_.SetZ(outputs_.Z());
        return true;
    }
    case IOCTL_SET_FEEDBACK:
        AdvanceLocked(clock_.NowNs());
        zLoop_.SetFeedback(Decode<TSetFeedbackRecord>(in));
        return true;
    case IOCTL_SET_SLOPE: {
        // Both advances use the same time: the first runs the past under the old slope. The second
        // covers no ticks, but it judges the tip and drives Z again under the new slope.
        const int64_t now = clock_.NowNs();
        AdvanceLocked(now);
        zLoop_.SetSlope(Decode<TSetSlopeRecord>(in));
        AdvanceLocked(now);
        return true;
    }
    case IOCTL_GO_XY: {
        TGoXYReply reply;
        if (!GoXYLocked(Decode<TGoXYRequest>(in), reply, after))
            return false;
        std::memcpy(out, &reply, sizeof reply);
        return true;
    }
    case IOCTL_SET_CHANNELS: {
        const auto list = Decode<TSetChannelsRecord>(in);
        // The list must end with its terminator inside the record.
        if (list.Count < 1 || list.Count > ChannelListWords || list.Addresses[list.Count - 1] != ReadListTerminator)
            return false;
        channelCount_ = list.Count - 1;
        std::copy(list.Addresses, list.Addresses + channelCount_, channelList_.begin());
        ++channelListCount_;
        return true;
    }
    case IOCTL_SET_LED:
        ledValue_ = Decode<TSetLedRecord>(in).Value;
        ++ledCount_;
        // The bus is fed every value, so its decoding sees the same sequence the box would.
        ledBus_.Feed(ledValue_);
        return true;
    case IOCTL_READ_CONTACT: {
        // Positive at contact; a USB box reports it with the opposite sign.
        int32_t contact = InContactLocked(clock_.NowNs()) ? 1 : 0;
        if (config_.Usb)
            contact = -contact;
        PutWord(out, absent_ ? -1 : contact);
        return true;
    }
    case IOCTL_READ_OSZI:
    case IOCTL_READ_OSZI_BUFFER:
    case IOCTL_SET_OSZI:
    case IOCTL_SET_FREQUENCY:
    case IOCTL_SET_AMPLITUDE:
    case IOCTL_SET_PHASE:
    case IOCTL_SET_FILTER:
    case IOCTL_SET_MULTI_LIA:
    case IOCTL_READ_DNC_STATUS:
        return ScopeLocked(code, in, out);
    case IOCTL_LOAD_BIAS_RAMP:
        spekt_.LoadBiasRamp(Decode<TRampRecord>(in));
        return true;
    case IOCTL_LOAD_Z_RAMP:
        spekt_.LoadZRamp(Decode<TRampRecord>(in));
        return true;
    case IOCTL_SET_SPEKT: {
        // The start is taken after advancing to now, so the run begins from the present Z and
        // bias. Each point's press is judged before the clock jumps past the run.
        const SimSpektStart start = SpektStartLocked();
        spekt_.Start(Decode<TSetSpektRecord>(in), start, clock_.NowUs());
        FeelSpektRunLocked(start);
        // Fast: the run is over when its request returns, as moves are.
        clock_.AdvanceFast(spekt_.RunUs() * 1000);
        return true;
    }
    case IOCTL_READ_SPEKT: {
        // Cleared first: an absent box reads all ones, and words past the run's end read 0.
        std::memset(out, absent_ ? 0xFF : 0, outSize);
        if (absent_)
            return true;
        TRampRecord readings; // the reply has the layout of a ramp table
        const int done = spekt_.Read(Word(in, 0), clock_.NowUs(), readings.Values);
        if (done < 0)
            return false;
        // The SpektShortWords fault shortens the reply. With 10 words done and a fault of 3, 7
        // words are copied and Control reports 28 bytes. A negative count from Read refuses the
        // request.
        const int words = std::max(0, done - faults_.SpektShortWords);
        std::memcpy(out, readings.Values, sizeof(int32_t) * static_cast<size_t>(words));
        after.ReplyBytes = int64_t(words) * 4;
        return true;
    }
    default:
        // The requests whose models come with later tools: accepted and
        // logged; replies read as an idle box gives them (all ones when absent).
        if (outSize > 0)
            std::memset(out, absent_ ? 0xFF : 0, outSize);
        return true;
    }
}

bool SimController::ScopeLocked(uint32_t code, const void* in, void* out)
{
    // Every scope request sees the instrument at one moment: the probe is taken once, after
    // advancing, and each read uses it.
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    const SimProbeState probe = ProbeNowLocked(now);
    auto read = [this, &probe](int32_t address, int64_t timeNs) {
        return absent_ ? -1 : ReadAtLocked(address, probe, timeNs);
    };
    switch (code) {
    case IOCTL_READ_OSZI: {
        if (HasModuleRegisters()) {
            // A new control word switches the module's loop from now on.
            if ((Word(in, 0) & SimFastScan::ControlApply) &&
                (Word(in, 0) & ~SimFastScan::ControlApply) != fastScan_.Control())
                FastFeedbackLocked(false);
            int32_t ids[SimFastScan::MaxIds] = {};
            for (int i = 0; i < SimFastScan::MaxIds; ++i)
                ids[i] = Word(in, static_cast<size_t>(2 + i));
            fastScan_.Request(Word(in, 0), Word(in, 1), ids);
        }
        TReadOsziReply reply;
        scope_.Snapshot(zLoop_.Feedback().InputAddress, now, read, reply);
        std::memcpy(out, &reply, sizeof reply);
        return true;
    }
    case IOCTL_READ_OSZI_BUFFER: {
        SimOsziBufferReply reply;
        // Noise frames answer first when they hold a buffer for this request. Otherwise the scope
        // builds it from the reads and from the pixel of the move under way at each sample's time.
        if (absent_ || !noiseFrames_.Buffer(Word(in, 0), now, &reply.Count, reply.Samples)) {
            auto linePosition = [this](int64_t timeNs) { return LinePositionLocked(timeNs); };
            if (!scope_.Buffer(Word(in, 0), now, read, linePosition, &reply.Count, reply.Samples))
                return false;
        }
        std::memcpy(out, &reply, sizeof reply);
        return true;
    }
    case IOCTL_SET_OSZI: {
        const auto record = Decode<TSetOsziRecord>(in);
        int32_t entries = 0;
        if (config_.Usb) {
            entries = Decode<TSetOsziUsbRecord>(in).EntryCount;
            // Only a USB box's record has an entry count, which must lie within
            // 0..UsbChannelListEntries. A period under one tick is refused for either.
            if (entries < 0 || entries > UsbChannelListEntries)
                return false;
        }
        if (record.PeriodTicks < 1)
            return false;
        scope_.SetOszi(record, entries);
        // The noise frames are set up with the drive frequency and input gain in force now, so
        // they start from the current lock-in state.
        noiseFrames_.Configure(record.PeriodTicks, record.Addresses, DriveFrequencyLocked(), InputGainLocked(), now);
        return true;
    }
    case IOCTL_SET_FREQUENCY:
        scope_.SetFrequency(Word(in, 0), config_.ControllerType == 29);
        DriveChangedLocked(now);
        return true;
    case IOCTL_SET_AMPLITUDE:
        scope_.SetAmplitude(Word(in, 0));
        DriveChangedLocked(now);
        return true;
    case IOCTL_SET_PHASE:
        // A harmonic the type's lock-in has not is refused, as its driver does.
        if ((static_cast<uint32_t>(Word(in, 0)) >> 28) > 1 && !HarmonicsLocked())
            return false;
        scope_.SetPhase(Word(in, 0));
        DriveChangedLocked(now);
        return true;
    case IOCTL_SET_FILTER: {
        const auto record = Decode<TSetFilterRecord>(in);
        if (!scope_.SetFilter(record))
            return false;
        // The main lock-in demodulates through filters 6 (X) and 7 (Y).
        if (record.Filter == 6)
            cantilever_.SetTimeConstant(SimCantilever::DecodeTimeConstant(record.Coefficients), now);
        return true;
    }
    case IOCTL_SET_MULTI_LIA: {
        const auto record = Decode<TSetMultiLiaRecord>(in);
        // Only the bits above the low 15 are passed as the amplitude word.
        multiLockIn_.SetAmplitudeWord(record.Index, record.AmplitudeWord >> 15);
        return scope_.SetMultiLia(record);
    }
    case IOCTL_READ_DNC_STATUS: {
        TDncStatusRecord status = scope_.Status(read(ReadAddrResonanceAmplitude, now), read(ReadAddrResonanceY, now));
        // Words 0 and 1: where Z went since the last status read (the
        // parameter window's Z bar); none seen: where it is now.
        const int32_t z = outputs_.Dac(1);
        // AdvanceLocked in this method already fed the current Z into the range. Resetting to the
        // extremes makes the next read show only what happens after this one; with no Z driven in
        // between, both words are the Z at that read.
        status.Words[0] = std::min(zSeenMin_, z);
        status.Words[1] = std::max(zSeenMax_, z);
        zSeenMin_ = INT32_MAX;
        zSeenMax_ = INT32_MIN;
        // The overload bit is ORed in, so the scope's own status bits in word 2 are kept.
        if (cantilever_.Overload(now))
            status.Words[2] |= DncStatusOverload;
        // An absent box overwrites the whole status, overload included, with all ones.
        if (absent_)
            status = TDncStatusRecord{{-1, -1, -1, -1, -1, -1}};
        std::memcpy(out, &status, sizeof status);
        return true;
    }
    default:
        return false;
    }
}

bool SimController::GoXYLocked(const TGoXYRequest& request, TGoXYReply& reply, After& after)
{
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    if (absent_) {
        // Nothing behind the driver: no motion, every reading all ones.
        std::fill(std::begin(reply.Readings), std::end(reply.Readings), -1);
        return true;
    }

    SimProbeState end;
    int64_t endNs = now;
    // A negative step count stops the generator where it is, and the X and Y outputs are set to
    // that point so the scanner does not jump.
    if (request.StepCount < 0) {
        const SimMoveGenerator::Position p = generator_.Stop(now, PositionLocked());
        outputs_.Drive(3, static_cast<int32_t>(p.X));
        outputs_.Drive(4, static_cast<int32_t>(p.Y));
        end = ProbeNowLocked(now);
    } else {
        const int32_t n = request.StepCount;
        // Computed in 64 bits, so a large step times a large count cannot overflow before the
        // limit check.
        const int64_t endX = request.X + static_cast<int64_t>(request.StepX) * n;
        const int64_t endY = request.Y + static_cast<int64_t>(request.StepY) * n;
        // The line between start and end stays inside the limits when both ends do.
        if (n > 0) {
            outputs_.CheckRequest(3, RegX, request.X);
            outputs_.CheckRequest(4, RegY, request.Y);
        }
        outputs_.CheckRequest(3, RegX, endX);
        outputs_.CheckRequest(4, RegY, endY);
        if (!generator_.Submit(now, request.X, request.Y, request.StepX, request.StepY, n, PositionLocked()))
            return false;
        const SimMoveGenerator::Position last = generator_.EndPosition();
        endNs = generator_.EndNs();
        // A ring of the latest moves' end times and pixels, read by LinePositionLocked. Once
        // LineMoveHistory moves have been recorded, the oldest is overwritten.
        lineMoves_[static_cast<size_t>(lineMoveNext_)] = {endNs, request.PixelIndex};
        lineMoveNext_ = (lineMoveNext_ + 1) % LineMoveHistory;
        lineMoveCount_ = std::min(lineMoveCount_ + 1, LineMoveHistory);
        if (config_.Clock == ClockMode::Fast) {
            // As fast as possible: the move is over before the reply is made.
            clock_.AdvanceFast(endNs - now);
            AdvanceLocked(endNs);
            end = ProbeNowLocked(endNs);
        } else {
            // The readings are those at the move's end: the loop is run ahead
            // on copies, the instrument itself gets there in its own time.
            SimZLoop loop = zLoop_;
            int64_t ns = loopNs_;
            EvolveLocked(loop, outputs_.Dac(3), outputs_.Dac(4), ns, endNs, false);
            end = ProbeNowLocked(now);
            end.X = static_cast<double>(last.X);
            end.Y = static_cast<double>(last.Y);
            end.Z = std::clamp(static_cast<int32_t>(std::lround(loop.Z())), outputs_.ZMin(), outputs_.ZMax());
            after.BlockNs = generator_.NsUntilPendingAtMost(now, MaxQueuedMoves);
        }
    }
    // A stop ends the move in progress as well: either is signalled once this
    // request is back.
    ++unreleased_;
    after.MoveQueued = true;
    completionPending_ = true;
    // The end of the moves before is not signalled while this request is
    // under way; the new end is told when it is back.
    if (dueNs_ >= 0) {
        // A completion already scheduled for earlier moves is pushed to the far future, so it
        // cannot fire while this request is under way. CompleteMovesLocked sets the new time
        // later.
        goXYWait_.SetAt(ManualResetEvent::Clock::time_point::max());
        dueNs_ = -1;
    }

    // ListLength 4 gives three readings; 0 or 1 gives none, and the count never exceeds
    // GoXYReadings - 1.
    const int count = std::clamp(request.ListLength - 1, 0, GoXYReadings - 1);
    for (int i = 0; i < count; ++i)
        reply.Readings[i] = ReadAtLocked(request.ReadAddresses[i], end, endNs);
    return true;
}

void SimController::AdvanceLocked(int64_t nowNs)
{
    // The loop is evolved from the outputs as they stood; while a move runs, EvolveLocked follows
    // its path tick by tick. Only after that are X and Y set to where the generator is at nowNs.
    int32_t x = outputs_.Dac(3);
    int32_t y = outputs_.Dac(4);
    EvolveLocked(zLoop_, x, y, loopNs_, nowNs, true);
    if (generator_.Active()) {
        const SimMoveGenerator::Position p = generator_.At(nowNs);
        x = static_cast<int32_t>(std::clamp<int64_t>(p.X, INT32_MIN, INT32_MAX));
        y = static_cast<int32_t>(std::clamp<int64_t>(p.Y, INT32_MIN, INT32_MAX));
    }
    outputs_.Drive(3, x);
    outputs_.Drive(4, y);
    // Z is driven after the loop has run, so the output shows the loop's newest Z.
    DriveZLocked();
}

void SimController::EvolveLocked(SimZLoop& loop, int32_t x, int32_t y, int64_t& fromNs, int64_t toNs, bool feel)
{
    const int32_t zMin = outputs_.ZMin();
    const int32_t zMax = outputs_.ZMax();
    const int32_t bias = outputs_.Dac(2);
    const SimMoveGenerator& moves = generator_;
    // The tick under way counts: a move's last step is felt by its end.
    int64_t ticks = (toNs - fromNs + SimMoveGenerator::TickNs - 1) / SimMoveGenerator::TickNs;
    while (ticks > 0) {
        if (!moves.Active()) {
            // Nothing moves the tip: a loop at rest stays as it is, and a
            // long wait only needs its last stretch.
            const int64_t skip = loop.AtRest(zMin) ? ticks : std::max<int64_t>(0, ticks - IdleCatchUpTicks);
            fromNs += skip * SimMoveGenerator::TickNs;
            ticks -= skip;
            if (ticks == 0)
                break;
        }
        fromNs += SimMoveGenerator::TickNs;
        --ticks;
        if (moves.Active()) {
            // PeekAt leaves the generator as it is, so a copy of the loop can be run ahead without
            // changing the real move.
            const SimMoveGenerator::Position p = moves.PeekAt(fromNs);
            x = static_cast<int32_t>(std::clamp<int64_t>(p.X, INT32_MIN, INT32_MAX));
            y = static_cast<int32_t>(std::clamp<int64_t>(p.Y, INT32_MIN, INT32_MAX));
        }
        SimProbeState s;
        s.X = scanner_.TrueX(x);
        s.Y = scanner_.TrueY(y);
        s.Bias = bias;
        const double push = loop.Tick(s, zMin, zMax);
        // Only the real loop judges the tip on each tick; the look-ahead in GoXYLocked passes
        // false.
        if (feel) {
            s.Z = static_cast<int32_t>(std::lround(loop.Z()));
            tip_.Feel(push, s, fromNs);
        }
    }
    if (feel) {
        // A loop at rest skips its ticks, but a Z or X/Y written meanwhile
        // moved the tip all the same: judged where it stands now.
        SimProbeState s;
        s.X = scanner_.TrueX(x);
        s.Y = scanner_.TrueY(y);
        s.Bias = bias;
        s.Z = static_cast<int32_t>(std::lround(loop.Z()));
        tip_.Feel(loop.Push(s), s, fromNs);
    }
}

// Surface noise is added only while the loop tracks. The result is clamped into the Z range, and a
// value at or below ZMin, or one that is not a number, gives ZMin. The Z seen feeds the status
// words of IOCTL_READ_DNC_STATUS.
void SimController::DriveZLocked()
{
    double z = zLoop_.Z();
    const double grain = zLoop_.Surface().Noise();
    if (zLoop_.Tracking() && grain > 0.0)
        z += grain * random_.Gaussian();
    outputs_.Drive(1, z > outputs_.ZMin() ? static_cast<int32_t>(std::lround(std::min<double>(z, outputs_.ZMax())))
                                          : outputs_.ZMin());
    zSeenMin_ = std::min(zSeenMin_, outputs_.Dac(1));
    zSeenMax_ = std::max(zSeenMax_, outputs_.Dac(1));
}

// Only X and Y go through the scanner model; Z and bias are kept as the outputs give them.
SimProbeState SimController::FeltLocked(const SimProbeState& probe) const
{
    SimProbeState felt = probe;
    felt.X = scanner_.TrueX(probe.X);
    felt.Y = scanner_.TrueY(probe.Y);
    return felt;
}

SimSpektStart SimController::SpektStartLocked()
{
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    const SimProbeSignals probe = zLoop_.Signals(FeltLocked(ProbeNowLocked(now)));
    SimSpektStart start;
    // A loop of family None leaves the start's default family.
    switch (zLoop_.LoopFamily()) {
    case SimZLoop::Family::Stm:
        start.LoopFamily = SimSpektStart::Family::Stm;
        break;
    case SimZLoop::Family::Contact:
        start.LoopFamily = SimSpektStart::Family::Contact;
        break;
    case SimZLoop::Family::Dynamic:
        start.LoopFamily = SimSpektStart::Family::Dynamic;
        break;
    case SimZLoop::Family::None:
        break;
    }
    start.Interacting = probe.Interacting;
    start.FeedbackAddress = probe.FeedbackAddress;
    start.Setpoint = probe.Interaction;
    start.TopographyAddress = probe.TopographyAddress;
    start.ZStart = outputs_.Z();
    start.BiasStart = outputs_.Dac(2);
    return start;
}

void SimController::FeelSpektRunLocked(const SimSpektStart& start)
{
    // The run moves the tip as a loop would: each point's press is judged.
    const int64_t now = clock_.NowNs();
    // The run keeps X and Y where they are. Point i's Z is ZStart minus its gap, clamped to the
    // int32 range, and it is judged at now plus that point's time in nanoseconds.
    SimProbeState s = FeltLocked(ProbeNowLocked(now));
    for (int i = 0; i < spekt_.Points(); ++i) {
        s.Z = static_cast<int32_t>(std::clamp(std::round(start.ZStart - spekt_.Gap(i)), -2147483647.0, 2147483647.0));
        tip_.Feel(zLoop_.Push(s), s, now + static_cast<int64_t>(spekt_.PointUs(i) * 1000.0));
    }
}

// Reads the outputs as they stand and ignores the time, so callers advance first or the probe is
// stale.
SimProbeState SimController::ProbeNowLocked(int64_t nowNs) const
{
    (void)nowNs;
    SimProbeState s;
    s.X = outputs_.Dac(3);
    s.Y = outputs_.Dac(4);
    s.Z = outputs_.Z();
    s.Bias = outputs_.Dac(2);
    return s;
}

SimMoveGenerator::Position SimController::PositionLocked() const
{
    return {outputs_.Dac(3), outputs_.Dac(4), 0, 0};
}

// Runs only with a completion pending and no GoXY request out.
void SimController::CompleteMovesLocked()
{
    if (!completionPending_ || unreleased_ > 0)
        return;
    const int64_t now = clock_.NowNs();
    // Real time: the event is set to fire at the steady-clock time of the queue's end.
    // completionPending_ stays true, so a later call still decides once the moves are over or
    // dropped.
    if (generator_.Busy(now)) {
        // Real time: the end of the queue is known, so the event is told when
        // it falls due and sets itself then; no thread wakes to set it.
        const int64_t end = generator_.EndNs();
        goXYWait_.SetAt(clock_.SteadyAt(end));
        dueNs_ = end;
        return;
    }
    completionPending_ = false;
    // A due set that has come has signalled already; one still ahead (the
    // moves were dropped before their end) or none at all is signalled now.
    if (dueNs_ < 0 || dueNs_ > now)
        goXYWait_.Set();
    dueNs_ = -1;
}

bool SimController::RegisterExistsLocked(int32_t reg) const
{
    // Registers from FirstExtendedRegister up are refused on older non-USB types, so writes to
    // them are dropped and reads give 0.
    if (reg < 0 || reg >= RegisterCount)
        return false;
    // The extended register space exists on type 29 and on USB boxes only.
    return reg < FirstExtendedRegister || config_.Usb || config_.ControllerType >= 29;
}

void SimController::FastFeedbackLocked(bool sample)
{
    const int64_t now = clock_.NowNs();
    // Without `sample`, the loop runs on its last input: this runs the module up to now under its
    // old words before they change. With it, a fresh ADC reading at the current time is used. The
    // loop writes its words into registers_.
    int32_t input = fastFeedback_.Input();
    if (sample) {
        AdvanceLocked(now);
        input = ReadAtLocked(ReadAddrFastFeedbackInput, ProbeNowLocked(now), now);
    }
    const bool on = (fastScan_.Control() & SimFastScan::ControlFeedback) != 0;
    fastFeedback_.Advance(now, input, on, registers_.data());
}

void SimController::WriteRegisterLocked(int32_t reg, int32_t value)
{
    // The version registers are read-only; writes to them and to registers that do not exist are
    // dropped without a trace.
    if (!RegisterExistsLocked(reg) || reg == RegBoxVersion || reg == RegBoxSubVersion)
        return;
    // A Q control word with any bit from 15 up is not stored; it is only noted, and the listener
    // hears of it.
    if (reg == RegQControl && (static_cast<uint32_t>(value) >> 15) != 0) {
        unmodelled_.push_back(QStringLiteral("Q control word %1 refused: the phase shifter has no model here").arg(value));
        return;
    }
    // The loop runs with the words it had up to this write.
    if (HasModuleRegisters() && reg >= SimFastFeedback::FirstRegister && reg <= SimFastFeedback::LastRegister)
        FastFeedbackLocked(false);
    if (SimOutputs::IsDacRegister(reg)) {
        // The past runs with the old output value. Writing X or Y during a move drops the move and
        // lets its end be signalled.
        AdvanceLocked(clock_.NowNs());
        if ((reg == RegX || reg == RegY) && generator_.Active()) {
            // Writing the scanner outputs directly takes them from the generator.
            generator_.Clear();
            CompleteMovesLocked();
        }
        outputs_.Write(reg, value);
        if (reg == RegZ)
            zLoop_.SetZ(outputs_.Z());
        // The register mirrors the Z the outputs keep, which can differ from the value written.
        registers_[reg] = reg == RegZ ? outputs_.Z() : value;
        return;
    }
    // On type 29 the frame motor's registers are motor channels 4 and 5 too.
    if (frameMotor_.Write(reg, value, clock_.NowNs())) {
        registers_[reg] = value;
        return;
    }
    // Taken before the writes, so CoarseMovedLocked can tell whether the sample came closer.
    const double offsetBefore = coarse_.OffsetDigits();
    if (reg == RegDigitalOut)
        coarseAxes_.DigitalOut(value);
    if (reg == RegDigitalOut && coarse_.DigitalOut(value))
        CoarseMovedLocked(offsetBefore);
    if (coarse_.MotorWrite(reg, value))
        CoarseMovedLocked(offsetBefore);
    if (reg == RegControl2) {
        // Bit 0 rises with each line's run-in, bit 1 with the first line of a frame.
        const auto rising = static_cast<uint32_t>(value) & ~static_cast<uint32_t>(registers_[RegControl2]);
        runIns_ += (rising & Control2RunInBit) != 0;
        firstLines_ += (rising & Control2FirstLineBit) != 0;
        // With the lag fault, reads keep showing the old echo for EchoLagReads reads; without it,
        // the new value shows at once.
        if (faults_.EchoLagReads > 0)
            echoLagLeft_ = faults_.EchoLagReads;
        else
            echoShown_ = value;
    }
    registers_[reg] = value;
}

void SimController::CoarseMovedLocked(double offsetBefore)
{
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    const SimProbeState before = FeltLocked(ProbeNowLocked(now));
    // Contact is judged before the new offset moves the surface. A step toward the sample while
    // touching counts as a coarse-step crash, and the press is judged in either case.
    const bool touching = zLoop_.Touching(before);
    zLoop_.SetSampleOffset(coarse_.OffsetDigits());
    SimProbeState after = before;
    after.Z = static_cast<int32_t>(std::lround(zLoop_.Z()));
    const double push = zLoop_.Push(after);
    if (touching && coarse_.OffsetDigits() < offsetBefore)
        tip_.CoarseStepInContact(push, after, now);
    tip_.Feel(push, after, now);
    // Advances again at the same time so Z and the outputs follow the new offset.
    AdvanceLocked(now);
}

bool SimController::InContactLocked(int64_t nowNs)
{
    AdvanceLocked(nowNs);
    return zLoop_.Touching(FeltLocked(ProbeNowLocked(nowNs)));
}

int32_t SimController::ReadEchoLocked()
{
    ++echoReads_;
    // Every EchoStrayEvery-th read gives a value from 2,000,000,000 to 2,099,999,999. That stays
    // under INT32_MAX and above the echoes the program writes.
    if (faults_.EchoStrayEvery > 0 && echoReads_ % faults_.EchoStrayEvery == 0)
        return StrayEchoBase + static_cast<int32_t>(random_.Next() % 100000000u);
    // With a lag of 2: the first and second reads give the old value, and the second also switches
    // echoShown_ over. The third read gives the new value.
    if (echoLagLeft_ > 0) {
        const int32_t old = echoShown_;
        if (--echoLagLeft_ == 0)
            echoShown_ = registers_[RegControl2];
        return old;
    }
    return echoShown_;
}

int32_t SimController::ReadAddressLocked(int32_t address)
{
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    return ReadAtLocked(address, ProbeNowLocked(now), now);
}

// An empty history gives pixel 0.
int32_t SimController::LinePositionLocked(int64_t timeNs) const
{
    // Newest first: the move under way at `timeNs` is the oldest one that
    // had not ended by then.
    int32_t pixel = 0;
    // The newest move is always taken; older ones replace it while they end at or after `timeNs`.
    // With moves ending at 10, 20 and 30 ms (pixels 1, 2, 3), time 15 ms gives 2 and time 35 ms
    // gives 3.
    for (int k = 1; k <= lineMoveCount_; ++k) {
        const LineMove& m = lineMoves_[static_cast<size_t>((lineMoveNext_ - k + LineMoveHistory) % LineMoveHistory)];
        if (k > 1 && m.EndNs < timeNs)
            break;
        pixel = m.Pixel;
    }
    return pixel;
}

int32_t SimController::ReadAtLocked(int32_t address, const SimProbeState& probe, int64_t nowNs)
{
    if (address == ReadAddrZ)
        return probe.Z;
    if (address == ReadAddrX)
        return static_cast<int32_t>(probe.X);
    if (address == ReadAddrY)
        return static_cast<int32_t>(probe.Y);
    // The four resonance addresses each run the cantilever to nowNs and take a new noise sample,
    // so two reads in a row differ.
    if (address == ReadAddrResonanceAmplitude || address == ReadAddrResonancePhase || address == ReadAddrResonanceX ||
        address == ReadAddrResonanceY) {
        const SimCantilever::Reading r = cantilever_.Read(nowNs);
        if (address == ReadAddrResonanceAmplitude)
            return r.Amplitude;
        if (address == ReadAddrResonancePhase)
            return r.PhaseMilliDeg;
        return address == ReadAddrResonanceX ? r.X : r.Y;
    }
    // The multi lock-in exists on types 26 and 29 only; on others these addresses fall through to
    // the checks below.
    if (SimMultiLockIn::IsAddress(address) && (config_.ControllerType == 26 || config_.ControllerType == 29)) {
        int32_t value =
            multiLockIn_.Read(address, {registers_[RegLia1Freq], registers_[RegLia2Freq], registers_[RegLia3Freq]},
                              registers_[RegLiaPhases], registers_[RegLiaAmplitude], controlWord_, InputGainLocked());
        // The slider window's raster reads LIA 2's X: the test picture rides on it.
        if (address == SimWiring::PatternAddress)
            value += static_cast<int32_t>(std::lround(SimWiring::Pattern(outputs_.Dac(5), outputs_.Dac(6))));
        return value;
    }
    if (address == SimWiring::PatternAddress)
        return inputs_.ReadDemodulator(address, registers_[RegLiaAmplitude]) +
               static_cast<int32_t>(std::lround(SimWiring::Pattern(outputs_.Dac(5), outputs_.Dac(6))));
    // Address -1 gives Dac(2), the bias, and address -k gives Dac(k + 1). Addresses below
    // -(DacCount - 1) read 0.
    if (address < 0) {
        if (SimInputs::IsDemodulatorAddress(address))
            return inputs_.ReadDemodulator(address, registers_[RegLiaAmplitude]);
        // Output side of DAC slot k (DACk+1); -1 bias.
        return address >= -(DacCount - 1) ? outputs_.Dac(1 - address) : 0;
    }
    switch (address) {
    case RegBoxSubVersion:
        return config_.SubVersion;
    case RegBoxVersion:
        return config_.ControllerType & 0xFFFF;
    case RegControl2:
        return ReadEchoLocked();
    default:
        break;
    }
    // Register 41 reads the frame motor's progress once it has moved; its
    // write address is DAC10.
    if (address == SimFrameMotor::ProgressRegister && frameMotor_.Commanded())
        return frameMotor_.Progress(nowNs);
    // An encoder register of 0 is taken as none, so address 0 is never read as encoder counts.
    if (address == coarse_.EncoderRegister() && address != 0)
        return coarse_.EncoderCounts();
    if (address == coarse_.MotorStatusRegister())
        return SimCoarseMotor::ReadyBits;
    // The fast module's position words follow the scanner.
    if (HasModuleRegisters() && address == RegFilterX)
        return static_cast<int32_t>(probe.X);
    if (HasModuleRegisters() && address == RegFilterY)
        return static_cast<int32_t>(probe.Y);

    SimInputContext context;
    context.NowUs = nowNs / 1000;
    context.NowNs = nowNs;
    context.Z = probe.Z;
    context.ZMin = outputs_.ZMin();
    context.ZMax = outputs_.ZMax();
    context.ZFlags = outputs_.ZFlags();
    // The strain gauges on the piezos read the outputs through the analogue chain.
    if (const int dac = SimWiring::SensorDac(address); dac != 0) {
        // The sensor sees the probe's DAC values, not the scanner's true position, plus the ADC's
        // offset and noise.
        const auto raw = static_cast<int32_t>(dac == 1 ? probe.Z : dac == 3 ? probe.X : probe.Y);
        return static_cast<int32_t>(std::lround(SimWiring::SensorDigits(dac, raw))) +
               SimWiring::AdcOffsetDigits(address) + inputs_.NoiseDigits();
    }
    int32_t sensor = 0;
    if (scanner_.ReadSensor(address, probe.X, probe.Y, sensor))
        return sensor;
    // The probe's signals are computed only for the reads that can use them: the fast feedback
    // input and the addresses below RegBoxSubVersion.
    if (address == ReadAddrFastFeedbackInput || address < RegBoxSubVersion) {
        context.Probe = zLoop_.Signals(FeltLocked(probe));
    }
    double light = 0.0;
    // Bit 0x10 of the digital output is passed to the photodiode with the address. A reading is
    // added to what the ADC gives for a default context.
    if (photodiode_.Read(address, (static_cast<uint32_t>(registers_[RegDigitalOut]) & 0x10u) != 0, light))
        return static_cast<int32_t>(std::nearbyint(light)) + inputs_.ReadAdc(address, SimInputContext{});
    // The fast feedback input reads the loop's own input when the loop feeds on this address, and
    // the default ADC otherwise.
    if (address == ReadAddrFastFeedbackInput)
        return inputs_.ReadAdc(context.Probe.FeedbackAddress == address ? address : ReadAddrDefaultAdc, context);
    if (address < RegBoxSubVersion)
        return inputs_.ReadAdc(address, context);
    if (address <= 63 || IsReadBackPage(address))
        return RegisterExistsLocked(address) ? registers_[address] : 0;
    return 0;
}

void SimController::LogLocked(uint32_t code, const void* in, size_t inSize, size_t outSize, const void* out, bool ok)
{
    if (!logging_)
        return;
    // The log never grows past the capacity reserved at construction: further entries are only
    // counted as dropped until ClearLog.
    if (log_.size() >= log_.capacity()) {
        ++logDropped_;
        return;
    }
    SimRequest r;
    r.Code = code;
    r.InSize = static_cast<uint32_t>(inSize);
    r.OutSize = static_cast<uint32_t>(outSize);
    r.Ok = ok;
    if (in) {
        // Only the first KeptWords words of the request are kept, and the reply's first word only
        // when the request succeeded with a reply of at least one word.
        r.InWords = static_cast<int32_t>(std::min<size_t>(inSize / 4, SimRequest::KeptWords));
        for (int i = 0; i < r.InWords; ++i)
            r.In[i] = Word(in, static_cast<size_t>(i));
    }
    if (ok && out && outSize >= 4)
        r.Out0 = Word(out, 0);
    log_.push_back(r);
}

size_t SimController::BulkRead(void* buffer, size_t size, int timeoutMs)
{
    // The driver gives up on a read after at most 20 ms, so a reader always
    // gets to look at its stop flag.
    const int waitMs = std::clamp(timeoutMs, 0, 20);
    const size_t maxWords = buffer != nullptr ? size / 4 : 0;
    auto streamNow = [this, buffer, maxWords] {
        std::lock_guard lock(mutex_);
        return StreamLocked(static_cast<int32_t*>(buffer), maxWords);
    };
    // Fast clock: the clock jumps FastReadSpanMs and the stream is tried once. With nothing to
    // stream, the call still sleeps waitMs of real time before returning 0.
    if (config_.Clock == ClockMode::Fast) {
        // Each read covers a few milliseconds of the instrument's time.
        clock_.AdvanceFast(int64_t(FastReadSpanMs) * 1000000);
        if (const size_t n = streamNow())
            return n * 4;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // Polled every 2 ms until the deadline. The do-while tries at least once, even with a
        // timeout of 0.
        do {
            if (const size_t n = streamNow())
                return n * 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }
    // Nothing streams until the fast-scan generator runs: an idle stream
    // gives nothing after the time-out, as the driver's does.
    if (waitMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return 0;
}

size_t SimController::StreamLocked(int32_t* out, size_t maxWords)
{
    // A null buffer, a buffer shorter than one word, or an absent box streams nothing.
    if (out == nullptr || maxWords == 0 || absent_)
        return 0;
    const int64_t now = clock_.NowNs();
    AdvanceLocked(now);
    const SimProbeState probe = ProbeNowLocked(now);
    // The module's own loop keeps the tip on the surface along the fast
    // lines; with it off the tip stays at the slow loop's Z and is dragged
    // over the sample as it lies. Either way its press is judged.
    const bool gains = config_.Usb ? (registers_[RegModuleK0] | registers_[RegModuleK1]) != 0
                                   : (registers_[RegModuleQ0] | registers_[RegModuleQ1] | registers_[RegModuleQ2]) != 0;
    const bool carried = gains && (fastScan_.Control() & SimFastScan::ControlFeedback) != 0;
    auto sample = [this, &probe, now, carried](int32_t address, double x, double y) {
        SimProbeState at = probe;
        at.X = x;
        at.Y = y;
        const double contact = zLoop_.ContactZ(x, y);
        at.Z = static_cast<int32_t>(std::clamp(carried ? contact : zLoop_.Z(), -2147483647.0, 2147483647.0));
        // The press is the sample's Z less the surface's contact Z, judged at the stream's time
        // for every sample.
        tip_.Feel(at.Z - contact, at, now);
        // Stream address 8 is the module's z output: the topography.
        return address == SimFastScan::TopographyAddress ? at.Z : ReadAtLocked(address, at, now);
    };
    return fastScan_.Stream(registers_.data(), now, out, maxWords, sample);
}

int32_t SimController::FastScanControl() const
{
    std::lock_guard lock(mutex_);
    return fastScan_.Control();
}

int64_t SimController::FastScanLines() const
{
    std::lock_guard lock(mutex_);
    return fastScan_.Lines();
}

// The echo lag starts over from the register's current value, so a changed fault never shows an
// echo from before the call.
void SimController::SetFaults(const SimFaults& faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
    echoLagLeft_ = 0;
    echoShown_ = registers_[RegControl2];
}

void SimController::SetAbsent(bool absent)
{
    std::lock_guard lock(mutex_);
    absent_ = absent;
}

void SimController::SetLogging(bool on)
{
    std::lock_guard lock(mutex_);
    logging_ = on;
}

std::vector<SimRequest> SimController::RequestLog() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

int64_t SimController::DroppedLogEntries() const
{
    std::lock_guard lock(mutex_);
    return logDropped_;
}

void SimController::ClearLog()
{
    std::lock_guard lock(mutex_);
    log_.clear();
    logDropped_ = 0;
}

int64_t SimController::RequestCount() const
{
    std::lock_guard lock(mutex_);
    return requestCount_;
}

std::vector<GuardViolation> SimController::GuardViolations() const
{
    std::lock_guard lock(mutex_);
    return outputs_.Violations();
}

int64_t SimController::GuardViolationCount() const
{
    std::lock_guard lock(mutex_);
    return outputs_.ViolationCount();
}

void SimController::ClearGuardViolations()
{
    std::lock_guard lock(mutex_);
    outputs_.ClearViolations();
    violationsTold_ = 0;
}

std::vector<SimCrash> SimController::Crashes() const
{
    std::lock_guard lock(mutex_);
    return tip_.Crashes();
}

int64_t SimController::CrashCount() const
{
    std::lock_guard lock(mutex_);
    return tip_.CrashCount();
}

void SimController::ClearCrashes()
{
    std::lock_guard lock(mutex_);
    tip_.ClearCrashes();
    crashesTold_ = 0;
}

// The crash and guard counters are set to the current counts, so only later records are passed on.
// Unmodelled texts not yet told still go to the new listener.
void SimController::SetRecordListener(std::function<void(const QString& text)> listener)
{
    std::lock_guard lock(mutex_);
    recordListener_ = std::move(listener);
    // Records made before anyone listened are not news.
    crashesTold_ = tip_.CrashCount();
    violationsTold_ = outputs_.ViolationCount();
}

QString SimController::CrashText(const SimCrash& crash)
{
    // For example: "tip crashed at Z 1200 (pushed 35 digits into the sample)".
    const QString how = crash.Cause == SimCrashCause::CoarseStepInContact
                            ? QStringLiteral("a coarse step moved the sample into the touching tip")
                            : QStringLiteral("pushed %1 digits into the sample").arg(std::lround(crash.Depth));
    return QStringLiteral("tip crashed at Z %1 (%2)").arg(crash.Z).arg(how);
}

QString SimController::GuardText(const GuardViolation& v)
{
    // RegDacBase + 2 gives "output DAC3"; a register outside the DAC range is named by its number.
    const int dac = v.Register - RegDacBase + 1;
    const QString output = dac >= 1 && dac <= DacCount ? QStringLiteral("output DAC%1").arg(dac)
                                                       : QStringLiteral("output register %1").arg(v.Register);
    return QStringLiteral("%1 beyond its limit (%2 asked, %3 to %4 allowed)")
        .arg(output)
        .arg(v.Value)
        .arg(v.Min)
        .arg(v.Max);
}

void SimController::TakeNewRecordsLocked(QStringList& lines)
{
    // Each kind of record is an episode of its own: a crash by its cause, a
    // guard record by the output and the limit it passed.
    const int64_t now = clock_.NowNs();
    const int64_t crashes = tip_.CrashCount();
    for (int64_t i = crashesTold_; i < crashes; ++i) {
        // The kept list can be shorter than the count. Records past its end are told with the last
        // one's text, keeping one message per record.
        const auto& kept = tip_.Crashes();
        const SimCrash& crash = i < static_cast<int64_t>(kept.size()) ? kept[static_cast<size_t>(i)] : tip_.LastCrash();
        recordEpisodes_.Note(
            static_cast<uint64_t>(crash.Cause), now, [&crash] { return CrashText(crash); }, lines);
    }
    crashesTold_ = crashes;
    const int64_t violations = outputs_.ViolationCount();
    for (int64_t i = violationsTold_; i < violations; ++i) {
        const auto& kept = outputs_.Violations();
        const GuardViolation& v =
            i < static_cast<int64_t>(kept.size()) ? kept[static_cast<size_t>(i)] : outputs_.LastViolation();
        // Bit 40 sets guard keys apart from crash causes. Each output register and limit kind
        // makes its own episode, and all unmodelled texts share the key 2 << 40.
        const uint64_t key = (uint64_t{1} << 40) | (static_cast<uint64_t>(static_cast<uint32_t>(v.Register)) << 1) |
                             (v.Limit == GuardLimit::ZRange ? 1u : 0u);
        recordEpisodes_.Note(
            key, now, [&v] { return GuardText(v); }, lines);
    }
    violationsTold_ = violations;
    for (; unmodelledTold_ < unmodelled_.size(); ++unmodelledTold_) {
        const QString& text = unmodelled_[unmodelledTold_];
        recordEpisodes_.Note(
            uint64_t{2} << 40, now, [&text] { return text; }, lines);
    }
    // Lets the episodes add what their timing calls for at `now`, after the new records were
    // noted.
    recordEpisodes_.Tick(now, lines);
}

void SimController::SetDacLimits(int dac, int32_t min, int32_t max)
{
    std::lock_guard lock(mutex_);
    outputs_.SetDacLimits(dac, min, max);
}

std::vector<QString> SimController::Unmodelled() const
{
    std::lock_guard lock(mutex_);
    return unmodelled_;
}

void SimController::ClearUnmodelled()
{
    std::lock_guard lock(mutex_);
    unmodelled_.clear();
    unmodelledTold_ = 0;
}

int32_t SimController::Register(int32_t reg) const
{
    std::lock_guard lock(mutex_);
    // Out-of-range numbers read 0; the stored value is returned without advancing the instrument.
    return reg >= 0 && reg < RegisterCount ? registers_[reg] : 0;
}

int32_t SimController::Dac(int n)
{
    std::lock_guard lock(mutex_);
    // Advances first, so the value is the output at the clock's current time.
    AdvanceLocked(clock_.NowNs());
    return outputs_.Dac(n);
}

bool SimController::MoveBusy() const
{
    std::lock_guard lock(mutex_);
    return generator_.Busy(clock_.NowNs());
}

int32_t SimController::ControlWord() const
{
    std::lock_guard lock(mutex_);
    return controlWord_;
}

TZRangeRecord SimController::ZRange() const
{
    std::lock_guard lock(mutex_);
    TZRangeRecord r;
    r.MinRaw = outputs_.ZMin();
    r.MaxRaw = outputs_.ZMax();
    r.Flags = outputs_.ZFlags();
    return r;
}

TSetOsziRecord SimController::OsziSetup() const
{
    std::lock_guard lock(mutex_);
    return scope_.Oszi();
}

int32_t SimController::OsziUsbEntryCount() const
{
    std::lock_guard lock(mutex_);
    return scope_.UsbEntryCount();
}

double SimController::DriveFrequencyLocked() const
{
    const SimLockInSettings& l = scope_.LockIn();
    // The word times 1e7 / 2^32 gives hertz: 9019431 gives about 21000 Hz. On type 29, the low 16
    // bits of the coarse word add 2^31 steps each.
    double word = static_cast<uint32_t>(l.FrequencyWord);
    if (config_.ControllerType == 29)
        word += static_cast<double>(static_cast<uint32_t>(l.FrequencyCoarse) & 0xFFFFu) * 2147483648.0;
    return word * 1.0e7 / 4294967296.0;
}

double SimController::DriveVoltsLocked() const
{
    // Range bits 0x30: ±0.1 V, 0x10: ±1 V, none: ±10 V at the full word.
    const int32_t bits = controlWord_ & 0x30;
    const double fullScale = bits == 0x30 ? 0.1 : (bits == 0x10 ? 1.0 : 10.0);
    const double fullWord = (config_.ControllerType > 25 || config_.Usb) ? 65535.0 : 2047.0;
    return std::clamp(scope_.LockIn().AmplitudeWord / fullWord, 0.0, 1.0) * fullScale;
}

double SimController::InputGainLocked() const
{
    // Bits 0x8 give 100 (10 on type 29) and 0xC give 10; every other pattern gives 1.
    const int32_t gainBits = controlWord_ & 0xE;
    if (gainBits == 0x8)
        return config_.ControllerType == 29 ? 10.0 : 100.0;
    return gainBits == 0xC ? 10.0 : 1.0;
}

bool SimController::HarmonicsLocked() const
{
    return config_.ControllerType > 25 && config_.SubVersion > 1;
}

void SimController::DriveChangedLocked(int64_t nowNs)
{
    // Each setter advances the cantilever to nowNs and keeps its motion continuous; the phase,
    // harmonic and gain setters only store their values. The low 13 bits of the phase word map
    // 2048 to 90°, and a harmonic above 1 leaves the cantilever nothing but noise.
    cantilever_.SetFrequency(DriveFrequencyLocked(), nowNs);
    cantilever_.SetDriveVolts(DriveVoltsLocked(), nowNs);
    const auto phaseWord = static_cast<uint32_t>(scope_.LockIn().PhaseWord);
    cantilever_.SetReferencePhase((phaseWord & 0x1FFF) * 360.0 / 8192.0);
    cantilever_.SetHarmonic(static_cast<int>(phaseWord >> 28));
    cantilever_.SetInputGain(InputGainLocked());
    zLoop_.SetInputGain(InputGainLocked());
}

double SimController::DriveFrequencyHz() const
{
    std::lock_guard lock(mutex_);
    return DriveFrequencyLocked();
}

double SimController::DriveVolts() const
{
    std::lock_guard lock(mutex_);
    return DriveVoltsLocked();
}

double SimController::LiaOutputVolts(int k) const
{
    std::lock_guard lock(mutex_);
    return multiLockIn_.OutputVoltsOf(k);
}

double SimController::LockInTimeConstant() const
{
    std::lock_guard lock(mutex_);
    return cantilever_.TimeConstant();
}

SimLockInSettings SimController::LockInSettings() const
{
    std::lock_guard lock(mutex_);
    return scope_.LockIn();
}

TSetFeedbackRecord SimController::Feedback() const
{
    std::lock_guard lock(mutex_);
    return zLoop_.Feedback();
}

TSetSlopeRecord SimController::Slope() const
{
    std::lock_guard lock(mutex_);
    return zLoop_.Slope();
}

std::vector<int32_t> SimController::ChannelList() const
{
    std::lock_guard lock(mutex_);
    // Only the channels before the terminator of the last accepted list are returned.
    return std::vector<int32_t>(channelList_.begin(), channelList_.begin() + channelCount_);
}

int64_t SimController::ChannelListCount() const
{
    std::lock_guard lock(mutex_);
    return channelListCount_;
}

int64_t SimController::RunInCount() const
{
    std::lock_guard lock(mutex_);
    return runIns_;
}

int64_t SimController::FirstLineCount() const
{
    std::lock_guard lock(mutex_);
    return firstLines_;
}

int32_t SimController::LastLedValue() const
{
    std::lock_guard lock(mutex_);
    return ledValue_;
}

int64_t SimController::LedRequestCount() const
{
    std::lock_guard lock(mutex_);
    return ledCount_;
}

SimLedBus SimController::LedBus() const
{
    std::lock_guard lock(mutex_);
    return ledBus_;
}

double SimController::CoarseGapSteps() const
{
    std::lock_guard lock(mutex_);
    return coarse_.GapSteps();
}

int64_t SimController::CoarseStepsUp() const
{
    std::lock_guard lock(mutex_);
    return coarse_.StepsUp();
}

int64_t SimController::CoarseStepsDown() const
{
    std::lock_guard lock(mutex_);
    return coarse_.StepsDown();
}

int64_t SimController::CoarseAxisSteps(SimCoarseAxes::Axis axis) const
{
    std::lock_guard lock(mutex_);
    return coarseAxes_.Steps(axis);
}

bool SimController::InContact()
{
    std::lock_guard lock(mutex_);
    return InContactLocked(clock_.NowNs());
}

// Not const: the motor's position is worked out for the clock's current time.
double SimController::FramePosition()
{
    std::lock_guard lock(mutex_);
    return frameMotor_.Position(clock_.NowNs());
}

int64_t SimController::FrameChunks() const
{
    std::lock_guard lock(mutex_);
    return frameMotor_.ChunksStarted();
}

void SimController::SetLaserSpot(double x, double y)
{
    std::lock_guard lock(mutex_);
    photodiode_.SetSpot(x, y);
}

} // namespace qvt::sim
