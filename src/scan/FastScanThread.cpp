/*
 * Streams the fast scan from the controller's module and turns it into frames. Start sets the scan
 * generator up through Prepare, sends the channel list and the oscilloscope request, drains stale
 * data, configures the parser and wakes the worker. Execute then reads bulk data frame by frame,
 * feeds it to the parser and wakes the show thread whenever the line changes. At each frame's end
 * FrameEnd decides whether the frame counts as measured and hands FrameDone to the window thread;
 * once Running is cleared and a read comes back empty, the worker posts ScanDone and parks. The
 * window thread (Prepare, ConfigureParser, ReportStatistics) and the worker share the parser and
 * the frame flags, so every access to them holds parserMutex_.
 */
#include "scan/FastScanThread.h"

#include "core/IniFile.h"
#include "core/PerfCounter.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "platform/HandOver.h"
#include "platform/MessageBoxes.h"
#include "platform/WindowThread.h"
#include "scan/GoXYThread.h"
#include "scan/ShowThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace qvt {

namespace {

constexpr int32_t StartControlCard = 135; // DMA, fast feedback, scan, apply
constexpr int32_t StartControlUsb = 130;  // fast feedback, apply
constexpr int32_t StopControl = 130;
constexpr int32_t LeaveControl = 128; // apply only
constexpr int ReadTimeoutMs = 20;     // a stop is seen within this
constexpr int FlushTimeoutMs = 2;
constexpr int FlushReadsMax = 1001;
constexpr int GoXYWaitMs = 50;
constexpr int RegFastDirection = 142;
constexpr int RegFastStartLine = 144;
constexpr int RegDPixel = 129;
constexpr int RegDLine = 145;
constexpr double LeaveReferenceHz = 20000.0;
constexpr int MaxIdOnStart = 21;
constexpr int MaxIdOnEnter = 15;
constexpr int StopWaitMs = 2000;

} // namespace

// The worker runs Execute at raised priority. buffer_ is the target of every bulk read, and the
// parser's StoresBegin callback keeps the frame record and the frame snapshot in step with the
// stream.
TFastScanThread::TFastScanThread(TInOutForm& form, TGoXYThread& scan, TShowThread& show, TScanParams& params,
                                 QObject* parent)
    : QObject(parent), form_(form), scan_(scan), show_(show), params_(params),
      worker_([this](WorkerThread& t) { Execute(t); }, ThreadPriority::Higher)
{
    buffer_.resize(FastReadBytes);
    parser_.StoresBegin = [this] { StoresBegin(); };
}

TFastScanThread::~TFastScanThread()
{
    // The worker is joined here, so Execute can never touch members after they are destroyed.
    Terminate();
}

void TFastScanThread::Terminate()
{
    // Running is cleared before the join because a pending frame hand-over gives up once Running
    // is false, which lets a worker blocked in FrameEnd finish.
    Running = false;
    worker_.Terminate();
    worker_.Join();
}

bool TFastScanThread::Available() const
{
    return form_.Caps.FastScanPresent();
}

void TFastScanThread::SendOsziRequest(int32_t control)
{
    // The control word goes into the shared request, and the form's oscilloscope timer handler is
    // called directly instead of waiting for its timer.
    OsziRequest.HighSpeedControl = control;
    form_.OsziTimerTimer();
}

// ---- channel list ---------------------------------------------------------------------------

void TFastScanThread::SendChannelList(int plane)
{
    // The move-by-move scan's own list goes first, as the controller expects.
    scan_.SendChannelListFor(plane);
    // The two lists run in parallel: entry i of both describes stream channel i, and channelCount_
    // is their length.
    readAddresses_.clear();
    channelIndexList_.clear();
    bool tooMany = false;
    for (int slot = 0; slot < ChannelSlotCount; ++slot) {
        const int k = ImageChannelIndex(slot, plane);
        if (!scan_.Channels[k].HasBuffer())
            continue;
        // The oscilloscope request holds 14 channels and the terminator.
        if (static_cast<int>(readAddresses_.size()) >= FastMaxStreamChannels) {
            // Only the first channels in slot order are kept, and the operator gets a single
            // message for the whole list.
            tooMany = true;
            break;
        }
        channelIndexList_.push_back(k);
        readAddresses_.push_back(ChannelTable[slot].Address.load());
    }
    channelCount_ = static_cast<int>(readAddresses_.size());
    if (tooMany)
        ShowMessage(MsgKind::Information, QString::fromLatin1(TooManyChannelsText));
}

// ---- set-up ----------------------------------------------------------------------------------

void TFastScanThread::Prepare()
{
    const int32_t saved = OsziRequest.HighSpeedControl.load();
    // While the generator is scanning, its scan bit is cleared (with an apply request) and 50 ms
    // pass before the registers are rewritten; the saved word comes back with apply at the end.
    const bool scanning = (saved & HscScanOn) != 0;
    if (scanning) {
        SendOsziRequest((saved & ~HscScanOn) | HscApplyRequest);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TFastPrepareInput in;
    in.Speed = params_.Speed.load();
    in.Pixels = params_.Pixels.load();
    in.TurnLines = TurnLines.load();
    in.OverScan = MainIni ? MainIni->ReadFloat("ScanPara", "OverScan", 5.0) : params_.OverScan.load();
    in.XCenter = params_.XCenter.load();
    in.YCenter = params_.YCenter.load();
    // A zero sensitivity is passed on as 1.
    in.XSensitivity = XSensitivity.load() != 0.0 ? XSensitivity.load() : 1.0;
    in.YSensitivity = YSensitivity.load() != 0.0 ? YSensitivity.load() : 1.0;
    in.Angle = params_.Angle.load();
    in.Range = params_.Range.load();
    in.FactorX = ChannelTable[2].Factor.load();
    in.FactorY = ChannelTable[3].Factor.load();
    in.XMin = ChannelTable[2].MinRaw.load();
    in.XMax = ChannelTable[2].MaxRaw.load();
    in.YMin = ChannelTable[3].MinRaw.load();
    in.YMax = ChannelTable[3].MaxRaw.load();
    in.Lin = scan_.Linearisation();
    in.LineScan = params_.LineScan.load();
    // The current signs of the pixel and line step registers go into the computation.
    in.Negative129 = form_.ReadReg(RegDPixel) < 0;
    in.Negative145 = form_.ReadReg(RegDLine) < 0;
    in.StreamDelay = StreamDelay.load();
    const TFastPrepareResult r = PrepareFastScan(in);
    // The computed register writes are applied in the order PrepareFastScan returns them.
    for (const auto& [reg, value] : r.Writes)
        form_.WriteReg(reg, value);
    dLine_ = r.DLine;
    LineFrequency = r.LineFrequency;
    StartPixel = r.StartPixel;
    form_.SetReferenceFrequency(r.LineFrequency);
    if (scanning)
        SendOsziRequest(saved | HscApplyRequest);
    // The frame under way was begun with other settings: it is none.
    std::lock_guard lock(parserMutex_);
    // If a frame is already being stored under different settings, it is marked changed so
    // FrameEnd will not count it as measured; either way the new settings become the reference.
    const TFrameSettings now = CurrentSettings();
    if (frameStoring_ && !(now == frameSettings_))
        settingsChanged_ = true;
    frameSettings_ = now;
}

std::vector<TFrameBuffer> TFastScanThread::StreamBuffers() const
{
    // Only stream channels whose target matrix exists and is Pixels × Pixels are included. Each
    // entry keeps the matrix id and a copy of the scale so FrameEnd can compare the frame's start
    // against its end.
    std::vector<TFrameBuffer> buffers;
    const int pixels = parser_.Config().Pixels;
    for (int i = 0; i < channelCount_; ++i) {
        const TImageMatrixPtr& m = targets_[static_cast<size_t>(i)];
        if (!m || m->Rows() != pixels || m->Cols() != pixels)
            continue;
        TFrameBuffer b;
        b.Index = channelIndexList_[static_cast<size_t>(i)];
        b.Matrix = m;
        b.MatrixId = m->Id();
        if (const TIOScale* scale = scan_.Channels[b.Index].Scale) {
            b.HasScale = true;
            b.Scale = *scale;
        }
        buffers.push_back(std::move(b));
    }
    return buffers;
}

void TFastScanThread::StoresBegin()
{
    // Whatever the buffers held as a frame is being overwritten now.
    scan_.Frame().LineBegins(frameSettings_, -1);
    // From here on the frame counts as stored, and its buffers snapshot is what FrameEnd compares
    // against.
    frameStoring_ = true;
    settingsChanged_ = false;
    frameBuffers_ = StreamBuffers();
}

TFrameSettings TFastScanThread::CurrentSettings() const
{
    // The scan parameters are merged with the form's running state.
    TFrameSettings s = FrameSettingsOf(params_, 0);
    TakeRunningState(s, form_, params_);
    return s;
}

void TFastScanThread::ConfigureParser()
{
    TFastStreamParser::TConfig c;
    c.Pixels = params_.Pixels.load();
    c.ChannelCount = channelCount_;
    c.TurnLines = TurnLines.load();
    c.StartPixel = StartPixel.load();
    const int mode = MicroscopeState.FeedbackMode.load();
    // Only the CmAFM and NcAFMR feedback modes have a statistics address; the first stream channel
    // whose read address matches it becomes the statistics channel.
    const int32_t statsAddress =
        mode == FeedbackCmAFM ? FastStatsAddressMode3 : (mode == FeedbackNcAFMR ? FastStatsAddressMode4 : -1000);
    for (int i = 0; i < channelCount_; ++i) {
        if (readAddresses_[static_cast<size_t>(i)] == statsAddress) {
            c.StatsChannel = i;
            break;
        }
    }
    std::lock_guard lock(parserMutex_);
    // FastLine is kept across Configure, so the line set by EnterFastMode is where the stream goes
    // on.
    const int fastLine = parser_.FastLine;
    parser_.Configure(c);
    parser_.FastLine = fastLine;
    // Stale targets are cleared first; the parser then writes straight into each stream channel's
    // matrix.
    targets_.fill(nullptr);
    for (int i = 0; i < channelCount_; ++i) {
        targets_[static_cast<size_t>(i)] = scan_.Channels[channelIndexList_[static_cast<size_t>(i)]].Data();
        parser_.SetTarget(i, targets_[static_cast<size_t>(i)].get());
    }
    parser_.StatsOn = StatisticsActive.load();
    // A freshly configured stream is not storing a frame yet, and its reference settings carry the
    // configured pixel count.
    frameSettings_ = CurrentSettings();
    frameSettings_.Pixels = c.Pixels;
    frameStoring_ = false;
    settingsChanged_ = false;
    Pixels = c.Pixels;
}

void TFastScanThread::Start()
{
    // Start only acts while the worker is parked; a call during a run does nothing.
    if (!worker_.Suspended())
        return;
    form_.StopOsziTimer();
    Prepare();
    SendChannelList(0);
    const std::vector<int32_t> ids = FastOsziIds(readAddresses_, MaxIdOnStart);
    OsziRequest.Count = static_cast<int32_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        OsziRequest.Ids[i] = ids[i];
    // A negative instance number selects the card start word (DMA and scan included); otherwise
    // the USB start word is used.
    SendOsziRequest(form_.InstanceNumber < 0 ? StartControlCard : StartControlUsb);
    // What the module streamed before is of no use.
    size_t flushed = 0;
    // Without a channel the module streams nothing to flush.
    const int flushReads = channelCount_ > 0 ? FlushReadsMax : 0;
    // Draining stops after FlushReadsMax reads of up to 2 ms each, or once more than twice Pixels
    // bytes are gone. With 256 pixels, reading stops as soon as more than 512 bytes are flushed.
    for (int reads = 0; reads < flushReads && flushed <= 2u * static_cast<size_t>(std::max(0, Pixels.load())); ++reads)
        flushed += form_.BulkRead(buffer_.data(), buffer_.size(), FlushTimeoutMs);
    ConfigureParser();
    {
        std::lock_guard lock(parserMutex_);
        // The first frame does not start at a turn, so FrameEnd will not count it as measured.
        fromTurn_ = false;
    }
    frameStamp_ = ReadTimestamp();
    // Until the first frame is in, the display judges by the line time the
    // generator was set up for.
    if (const double speed = params_.Speed.load(); speed > 0.0)
        params_.LineTime = static_cast<int64_t>(static_cast<double>(PerfFrequency()) / (2.0 * speed));
    // Running is set before Resume so the worker's first empty read is not taken for a stop.
    Running = true;
    worker_.Resume();
}

void TFastScanThread::Stop()
{
    // Nothing is waited for here: the worker notices the stop at its next empty read, posts
    // ScanDone and parks.
    Running = false;
    SendOsziRequest(StopControl);
}

void TFastScanThread::EnterFastMode()
{
    if (!worker_.Suspended()) {
        // A run still ending: it parks at its next empty read.
        Stop();
        // A run that is still ending gets at most StopWaitMs to park before the registers are
        // rewritten.
        worker_.WaitSuspended(StopWaitMs);
    }
    form_.StopOsziTimer();
    // The tip's current position goes into the filter registers, so the generator starts where the
    // move-by-move scan left the tip.
    int32_t x = 0, y = 0;
    scan_.Moves().Position(x, y);
    form_.WriteReg(RegFilterX, x);
    form_.WriteReg(RegFilterY, y);
    Prepare();
    // A scan direction of -1 means downward: a negative line step, Downward 1 and direction word
    // 0. Any other value gives a positive step, Downward 0 and direction word 2.
    const bool upward = scan_.Direction.load() != -1;
    form_.WriteReg(RegDLine, upward ? std::abs(dLine_) : -std::abs(dLine_));
    Downward = upward ? 0 : 1;
    form_.WriteReg(RegFastDirection, upward ? 2 : 0);
    {
        // The parser and this thread's own copy both start at the scan's current line.
        std::lock_guard lock(parserMutex_);
        parser_.Downward = Downward;
        parser_.PreviousDownward = Downward;
        parser_.FastLine = params_.CurrentLine.load();
    }
    FastLine = params_.CurrentLine.load();
    form_.WriteReg(RegFastStartLine, FastStartLineWord(params_.CurrentLine.load(), params_.Pixels.load()));
    SendChannelList(0);
    const std::vector<int32_t> ids = FastOsziIds(readAddresses_, MaxIdOnEnter);
    OsziRequest.Count = static_cast<int32_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        OsziRequest.Ids[i] = ids[i];
    // Only the stop word is sent here; streaming begins with Start's start word.
    SendOsziRequest(StopControl);
    form_.UpdateFeedback();
}

void TFastScanThread::LeaveFastMode()
{
    // The reverse of EnterFastMode: the filter registers' position is copied into X and Y, and the
    // move engine is synced so the move-by-move scan goes on from there.
    SendOsziRequest(LeaveControl);
    const int32_t x = form_.ReadReg(RegFilterX);
    const int32_t y = form_.ReadReg(RegFilterY);
    form_.WriteReg(RegX, x);
    form_.WriteReg(RegY, y);
    scan_.Moves().Sync();
    form_.SetReferenceFrequency(LeaveReferenceHz);
    form_.UpdateFeedback();
    params_.CurrentLine = static_cast<int16_t>(std::clamp(FastLine.load(), 1, std::max(1, int(params_.Pixels.load()))));
    // Bit 0x2 of the direction register is the 2 that EnterFastMode writes for upward scans.
    scan_.Direction = (form_.ReadReg(RegFastDirection) & 0x2) != 0 ? 1 : -1;
}

// ---- frame hand-over (window thread) -----------------------------------------------------

void TFastScanThread::FrameDone(bool measured)
{
    const int p = Pixels.load();
    show_.FirstLine = Downward.load() ? p : 1;
    show_.RedrawAll = true;
    show_.Resume();
    // On the card, a single frame ends the run unless the repeat button is held down.
    if (host_ && !host_->RepeatButtonDown() && form_.InstanceNumber < 0)
        Running = false;
    const int64_t now = ReadTimestamp();
    // The line time is the frame's elapsed ticks divided by its lines.
    if (p > 0)
        params_.LineTime = (now - frameStamp_) / p;
    frameStamp_ = now;
    if (ShowMemoryProgress)
        ShowMemoryProgress(static_cast<int>(MaxWords.load() / (form_.Caps.Usb() ? 32u : 1000u)));
    // A frame begun part-way (the first after entering the fast mode starts
    // at the current line) holds rows from before: saved, they would read as
    // heights measured in it.
    if (host_ && host_->SaveButtonDown()) {
        if (measured) {
            host_->SaveFrame();
        } else {
            // An unmeasured frame is taken out of the record and only reported in the status bar,
            // never saved.
            const TFrameRecord::TFrame f = scan_.Frame().Take(false);
            host_->ShowStatusText(FrameNotSavedText(f));
        }
    }
    // Statistics are reported only while a script is waiting for them.
    if (StatisticsActive.load() && ScriptWaiting.load()) {
        const QString text = ReportStatistics();
        if (StatisticsReady)
            StatisticsReady(text);
    }
    emit frameDone();
}

void TFastScanThread::ScanDone()
{
    if (host_)
        host_->ReleaseScanButton();
    // The stop word is sent even when the worker has already parked, so the module stops streaming
    // either way.
    Stop();
    form_.PictureReadyEvent.Set();
    emit scanDone();
}

QString TFastScanThread::ReportStatistics()
{
    // The sums are cleared after each report, so a report covers only the frames since the
    // previous one.
    std::lock_guard lock(parserMutex_);
    const TFastStatistics s = ComputeFastStatistics(parser_.StatSums, parser_.StatCounts, params_.Speed.load());
    parser_.ClearStatistics();
    return FastStatisticsText(params_.Speed.load(), s);
}

void TFastScanThread::PostScanDone()
{
    // Queued to this object rather than to the application, so a scan-done
    // still pending when the scan's owner is destroyed is dropped with it
    // instead of running on freed memory.
    HandOverPost([this] {
        QMetaObject::invokeMethod(
            this, [this] { ScanDone(); }, Qt::QueuedConnection);
    });
}

// ---- the thread ----------------------------------------------------------------------------

bool TFastScanThread::FrameEnd(WorkerThread& thread)
{
    if (Running.load()) {
        ++frameCount_;
        // While a script waits, only every second frame is handed over: frame 1 is skipped and
        // frame 2 is handed.
        const bool hand = !ScriptWaiting.load() || frameCount_ % 2 == 0;
        bool measured = false;
        {
            std::lock_guard lock(parserMutex_);
            // Whole, from a turn, with the settings and scales it began with.
            measured = parser_.Measured.Whole() && fromTurn_ && frameStoring_ && !settingsChanged_;
            fromTurn_ = true; // frames end at a turn: the next begins there
            std::vector<TFrameBuffer> buffers = StreamBuffers();
            // The same matrices and scales must still be in place at the frame's end as at its
            // start.
            measured = measured && !buffers.empty() && buffers.size() == frameBuffers_.size();
            for (size_t i = 0; measured && i < buffers.size(); ++i)
                measured = buffers[i].MatrixId == frameBuffers_[i].MatrixId &&
                           buffers[i].HasScale == frameBuffers_[i].HasScale &&
                           (!buffers[i].HasScale || SameScale(buffers[i].Scale, frameBuffers_[i].Scale));
            if (measured)
                scan_.Frame().FrameMeasured(frameSettings_, std::move(buffers));
        }
        if (hand)
            // A stop gives up the hand-over, so a pause waiting for this thread cannot stall it.
            SendToWindowThread([this, measured] { FrameDone(measured); }, [this] { return !Running.load(); });
        // Frames are counted whether or not they were handed over.
        frames_.fetch_add(1);
        return true;
    }
    // Reached only when Running was cleared at a frame's end: the scan-done is posted and the
    // worker parks.
    PostScanDone();
    thread.SuspendSelf();
    return false;
}

void TFastScanThread::Execute(WorkerThread& thread)
{
    while (!thread.Terminated()) {
        {
            std::lock_guard lock(parserMutex_);
            // Every frame starts unstored with its flags clear, and the show thread starts from
            // the parser's current line.
            parser_.BeginFrame();
            frameStoring_ = false;
            settingsChanged_ = false;
            parser_.StatsOn = StatisticsActive.load();
            show_.FirstLine = parser_.FastLine;
        }
        // MaxWords keeps the largest read of the frame, in 4-byte words; FrameDone turns it into
        // memory progress.
        MaxWords = 0;
        bool ended = false;
        bool stopped = false;
        while (!ended && !thread.Terminated()) {
            size_t bytes = 0;
            bool pending = false;
            {
                std::lock_guard lock(parserMutex_);
                // Data the parser still holds from an earlier read is fed first, without a new
                // read.
                pending = parser_.HasPending();
                if (pending)
                    parser_.FeedBytes(nullptr, 0, ended);
            }
            if (!pending) {
                bytes = form_.BulkRead(buffer_.data(), buffer_.size(), ReadTimeoutMs);
                if (bytes == 0) {
                    // An empty read after Stop is the only way this loop ends on a stop, so data
                    // already on its way is consumed first.
                    if (!Running.load()) {
                        stopped = true;
                        break;
                    }
                    // On USB an empty read also waits up to GoXYWaitMs on the move-by-move scan's
                    // event.
                    if (form_.Caps.Usb())
                        form_.GoXYWaitEvent().Wait(GoXYWaitMs);
                    if (form_.InstanceNumber >= 0 && MainIni != nullptr) {
                        // In this instance mode a changed pixel count in the settings is handed to
                        // the window through SetPixels.
                        const int p = MainIni->ReadInteger("ScanPara", "ComboBox1", params_.Pixels.load());
                        // Told once per value, not after every empty read.
                        if (p != params_.Pixels.load() && p != lastPixelsPosted_) {
                            lastPixelsPosted_ = p;
                            auto set = SetPixels;
                            if (set)
                                PostToWindowThread([set, p] { set(p); });
                        }
                    }
                    continue;
                }
                MaxWords = std::max<uint32_t>(MaxWords.load(), static_cast<uint32_t>(bytes / 4));
                std::lock_guard lock(parserMutex_);
                parser_.FeedBytes(buffer_.data(), bytes, ended);
            }
            bool newLine = false;
            {
                std::lock_guard lock(parserMutex_);
                // The exchange both publishes the parser's last line and tells whether it changed.
                newLine = show_.Line.exchange(parser_.LastLine) != parser_.LastLine;
                FastLine = parser_.FastLine;
                Downward = parser_.Downward;
            }
            // The picture grows as the lines come in, not only at the frame's end.
            if (newLine)
                show_.Resume();
        }
        if (thread.Terminated())
            return;
        // A stop ends the run without a frame end: the scan-done is posted, the worker parks, and
        // it starts a fresh frame when resumed.
        if (stopped) {
            PostScanDone();
            thread.SuspendSelf();
            continue;
        }
        FrameEnd(thread);
    }
}

} // namespace qvt
