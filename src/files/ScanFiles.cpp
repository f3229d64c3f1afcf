/*
 * Turns the program's Save, Save As and frame saves into one TSaveRequest each: the image
 * channels, copies of the visible image windows' pictures and parameter values collected from the
 * scan parameters, instrument state and ini go to SaveScanFileSet, and any caption it returns is
 * put on SaveCaptionWindow. Frame saves first make sure the scan thread holds a whole frame, then
 * substitute the settings it was measured with and keep only the windows still showing its
 * matrices. Save As writes the chosen name into the ini's [Save] keys before saving and restores
 * them when nothing was written. TAutoSaveHost lets the scan thread trigger frame saves, and a
 * depth counter reports whether a save is running.
 */
#include "files/ScanFiles.h"

#include <array>
#include <functional>
#include <optional>

#include "core/IniFile.h"
#include "device/FeedbackRecord.h"
#include "files/ParameterFile.h"
#include "images/ChildForm.h"
#include "motion/MoveEngine.h"
#include "platform/MessageBoxes.h"
#include "scan/Levelling.h"

#include <QMdiArea>
#include <QMdiSubWindow>

#include <optional>

namespace qvt {

TSaveEnvironment SaveEnvironment;
std::function<bool()> SavePathCheck;
// A QPointer turns null when the area is destroyed, so a later save collects no pictures rather
// than reading a deleted area.
QPointer<QMdiArea> SaveImageArea;
QPointer<QWidget> SaveCaptionWindow;

// Keeps sub-windows whose widget is a TChildForm and that are not hidden, copying title, buffer
// index, bitmap and colour table; a null area gives an empty list.
std::vector<TImageWindowPicture> ImageWindowPictures(QMdiArea* area)
{
    std::vector<TImageWindowPicture> pictures;
    if (area == nullptr)
        return pictures;
    for (QMdiSubWindow* sub : area->subWindowList(QMdiArea::CreationOrder)) {
        const auto* form = qobject_cast<const TChildForm*>(sub->widget());
        if (form == nullptr || sub->isHidden())
            continue;
        pictures.push_back(
            PictureCopy(form->windowTitle(), form->BufferIndex(), form->Renderer().Bitmap(), form->ColorTable()));
    }
    return pictures;
}

namespace {
// A counter rather than a flag, so a save started while another runs does not make
// ScanSaveUnderWay false when it finishes first.
int saveDepth = 0; // window thread only
} // namespace

bool ScanSaveUnderWay()
{
    return saveDepth > 0;
}

TSaveOutcome SaveScanFiles(const TImageChannels& channels, QMdiArea* area, int flyOn, const TScanParams& params)
{
    // An empty TFrameBuffers means no frame restricts which buffers are saved.
    return SaveScanFiles(channels, ImageWindowPictures(area != nullptr ? area : SaveImageArea.data()), flyOn, params,
                         {});
}

namespace {

// Replaces values collected from the present state with the frame's record; the set-point unit
// follows the input ValidFeedbackInput picks for the recorded mode.
void TakeFrameSettings(TParameterFileValues& v, const TFrameSettings& s)
{
    v.FeedbackMode = s.FeedbackMode;
    v.ModeName = QString::fromLatin1(FeedbackModeName(s.FeedbackMode));
    v.SetPoint = s.SetPoint;
    v.SetPointPhysUnit = UnitOfSlot(SlotOfChannelIndex(ValidFeedbackInput(s.FeedbackMode, s.FeedbackInput)));
    v.Bias = s.Bias;
    v.Ki = s.Ki;
    v.Kp = s.Kp;
    v.DzDxText = LevelSlopeText("x", s.LevelDxDz);
    v.DzDyText = LevelSlopeText("y", s.LevelDyDz);
    v.LineScan = s.LineScan;
}

} // namespace

TSaveOutcome SaveScanFiles(const TImageChannels& channels, std::vector<TImageWindowPicture> windows, int flyOn,
                           const TScanParams& params, TFrameBuffers frame, const TFrameSettings* record)
{
    // Checked before the guard is built, so saveDepth is not raised for a save that never starts.
    if (MainIni == nullptr)
        return {};
    struct TUnderWay {
        TUnderWay() { ++saveDepth; }
        ~TUnderWay() { --saveDepth; }
    } underWay;
    TSaveRequest request;
    request.Ini = MainIni;
    request.Channels = &channels;
    request.Windows = std::move(windows);
    request.Values = CollectParameterValues(params, MicroscopeState, LockInState, flyOn, MainIni);
    // Runs after CollectParameterValues, so the recorded settings win over the present ones.
    if (record != nullptr)
        TakeFrameSettings(request.Values, *record);
    request.Environment = SaveEnvironment;
    request.CheckPath = SavePathCheck;
    request.Frame = std::move(frame);
    TSaveOutcome outcome = SaveScanFileSet(std::move(request));
    // Only a save that produced a caption renames the window, and only while that window still
    // exists.
    if (!outcome.Caption.isEmpty() && SaveCaptionWindow)
        SaveCaptionWindow->setWindowTitle(outcome.Caption);
    return outcome;
}

namespace {

// Save As: the chosen name becomes the default of later saves only once a
// set was written under it. A name that could not be saved under (too long,
// a folder that is not there, a read-only one) would fail every later save.
TSaveOutcome SaveUnderChosenName(const QString& chosenFile, const std::function<TSaveOutcome()>& save)
{
    TQVTIniFile& ini = *MainIni;
    std::array<std::optional<QString>, 2> before;
    const char* const keys[] = {"Path", "BasisName"};
    // Records whether each key existed at all, so an absent key is deleted again afterwards rather
    // than left behind as an empty string.
    for (size_t k = 0; k < before.size(); ++k)
        if (ini.ValueExists("Save", keys[k]))
            before[k] = ini.ReadString("Save", keys[k], QString());
    ApplySaveAsName(ini, chosenFile);
    TSaveOutcome outcome = save();
    // An empty Written list counts as a failed save: both keys return to their earlier state, so a
    // name that could not be saved under is not kept as the default.
    if (outcome.Written.isEmpty())
        for (size_t k = 0; k < before.size(); ++k) {
            if (before[k])
                ini.WriteString("Save", keys[k], *before[k]);
            else
                ini.DeleteKey("Save", keys[k]);
        }
    return outcome;
}

} // namespace

TSaveOutcome SaveScanFilesAs(const QString& chosenFile, const TImageChannels& channels, QMdiArea* area, int flyOn,
                             const TScanParams& params)
{
    if (MainIni == nullptr)
        return {};
    return SaveUnderChosenName(chosenFile, [&] { return SaveScanFiles(channels, area, flyOn, params); });
}

QString PartialFrameText(int measured, int rows)
{
    return QString("The frame is not complete: %1 of %2 lines measured.\rNothing was saved.").arg(measured).arg(rows);
}

namespace {

// Shows why the frame cannot be saved; true when it can.
bool FrameSaveable(const TFrameRecord::TFrame& frame)
{
    // A whole frame passes silently; every other state shows exactly one information message, so
    // callers add none of their own.
    if (frame.State == TFrameRecord::TState::Whole)
        return true;
    if (frame.State == TFrameRecord::TState::None)
        ShowMessage(MsgKind::Information, QString::fromLatin1(NoFrameText));
    else if (frame.MeasuredRetracted())
        ShowMessage(MsgKind::Information, QString::fromLatin1(RetractedFrameText));
    else
        ShowMessage(MsgKind::Information, PartialFrameText(frame.Measured, frame.Rows));
    return false;
}

} // namespace

bool FrameToSave(const TGoXYThread& scan)
{
    return FrameSaveable(scan.Frame().Take(false));
}

TSaveOutcome SaveScanFrame(const TGoXYThread& scan, QMdiArea* area, const TScanParams& /*present: the record holds all*/)
{
    if (MainIni == nullptr)
        return {};
    const TFrameRecord::TFrame frame = scan.Frame().Take();
    if (!FrameSaveable(frame))
        return {};
    // The parameter file tells the settings the frame was measured with, not
    // what the boxes hold now.
    TScanParams measured;
    measured.Pixels = static_cast<int16_t>(frame.Settings.Pixels);
    measured.Range = frame.Settings.Range;
    measured.Speed = frame.Settings.Speed;
    measured.XCenter = frame.Settings.XCenter;
    measured.YCenter = frame.Settings.YCenter;
    measured.Angle = frame.Settings.Angle;
    measured.OverScan = frame.Settings.OverScan;
    measured.LineScan = frame.Settings.LineScan;
    measured.LevelDxDz = frame.Settings.LevelDxDz;
    measured.LevelDyDz = frame.Settings.LevelDyDz;
    // The buffers go into a shared vector that both lambdas capture by value, so the Matrix and
    // Scale pointers handed out below stay valid while the lambda in frameBuffers, or any copy of
    // it, lives, even after this function returns.
    const auto buffers = std::make_shared<std::vector<TFrameBuffer>>(frame.Buffers);
    const auto find = [buffers](int index) -> const TFrameBuffer* {
        for (const TFrameBuffer& b : *buffers)
            if (b.Index == index)
                return &b;
        return nullptr;
    };
    // An index that is not among the frame's buffers gives nullopt; a buffer without a scale is
    // passed with a null scale pointer.
    TFrameBuffers frameBuffers = [find](int index) -> std::optional<TSaveBuffer> {
        const TFrameBuffer* b = find(index);
        if (b == nullptr)
            return std::nullopt;
        return TSaveBuffer{b->Matrix, b->HasScale ? &b->Scale : nullptr};
    };
    // A window shows the frame only while its buffer still holds the frame's matrix.
    std::vector<TImageWindowPicture> windows = ImageWindowPictures(area != nullptr ? area : SaveImageArea.data());
    // A window is dropped when its buffer is not in the frame, its index is not a valid channel,
    // the channel holds no data now, or the channel's matrix Id is no longer the one the frame
    // recorded.
    std::erase_if(windows, [&](const TImageWindowPicture& w) {
        const TFrameBuffer* b = find(w.BufferIndex);
        const TImageMatrixPtr now = IsValidImageChannel(w.BufferIndex) ? scan.Channels[w.BufferIndex].Data() : nullptr;
        return b == nullptr || !now || now->Id() != b->MatrixId;
    });
    TSaveOutcome outcome = SaveScanFiles(scan.Channels, std::move(windows), frame.Settings.FlyOn, measured,
                                         std::move(frameBuffers), &frame.Settings);
    // Channels switched on part-way are shown but are no part of this frame: said, not left out silently.
    if (!frame.Late.empty()) {
        QStringList names;
        for (const int index : frame.Late)
            if (IsValidImageChannel(index))
                names << scan.Channels[index].Name + scan.Channels[index].Suffix;
        scan.ShowStatus(ChannelsNotInFrameText(names.join(", ")));
    }
    return outcome;
}

TSaveOutcome SaveScanFrameAs(const QString& chosenFile, const TGoXYThread& scan, QMdiArea* area,
                             const TScanParams& params)
{
    // The frame is checked before the name is applied, so with no frame the ini's [Save] keys are
    // never touched.
    if (MainIni == nullptr || !FrameToSave(scan))
        return {};
    return SaveUnderChosenName(chosenFile, [&] { return SaveScanFrame(scan, area, params); });
}

TAutoSaveHost::TAutoSaveHost(TGoXYThread& scan, const TScanParams& params, QMdiArea* area)
    : scan_(scan), params_(params), area_(area)
{
}

bool TAutoSaveHost::SaveButtonDown() const
{
    // A set callback decides alone; otherwise [Save] AutoSaveScan, and false when there is no ini.
    if (SaveButton)
        return SaveButton();
    return MainIni != nullptr && MainIni->ReadBool("Save", "AutoSaveScan", false);
}

void TAutoSaveHost::SaveFrame()
{
    // Counts every call, including saves that wrote nothing and returned an empty outcome.
    LastSave = SaveScanFrame(scan_, area_, params_);
    ++SaveCount;
}

void ConnectAutoSave(TGoXYThread& scan, TAutoSaveHost& host)
{
    scan.SetHost(&host);
}

} // namespace qvt
