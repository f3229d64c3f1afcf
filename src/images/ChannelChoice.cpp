/*
 * Holds the Acquire window's rules apart from its widgets: box names and their parsing, the ini
 * keys for the channel list and saved box choices, the grid geometry, the fast-scan box states and
 * the summary flags. TChannelSwitcher switches a channel plane's buffer on or off through an
 * IChannelAcquisition; its Enter/Leave pair, driven by TPause, counts nesting so only the
 * outermost pause stops the scan and holds the display thread, and only its end releases them.
 * TDeviceAcquisition forwards each call to the device window's scan and display threads.
 */
#include "images/ChannelChoice.h"

#include "core/IniFile.h"
#include "device/ChannelTable.h"
#include "scan/DeviceWorkers.h"
#include "scan/GoXYThread.h"
#include "scan/ShowThread.h"

#include <algorithm>

namespace qvt {

namespace {

const QString ScaleSection = QStringLiteral("Scale");
const QString WindowSectionKey = QStringLiteral("Window");
const QString InvisibleSection = QStringLiteral("WindowInvisible");
constexpr int NameLength = 20;    // TDaten.Name holds at most 20 characters
constexpr int BoxNameLength = 11; // "CheckBox" and three digits

// Past this the grid grows under its last row rather than by the row count.
constexpr int TallGridY = 200;

} // namespace

// ---- names and settings -------------------------------------------------------------------

QString BoxName(int slot, int plane)
{
    // Round trips through ParseBoxName only while plane + 1 is one digit and slot is below 100,
    // which keeps the name at 11 characters.
    return QStringLiteral("CheckBox") + QString::number(100 * (plane + 1) + slot);
}

TBoxKey ParseBoxName(const QString& name)
{
    TBoxKey key;
    if (name.size() != BoxNameLength || !name.startsWith(QLatin1String("CheckBox")))
        return key;
    bool slotOk = false;
    // Characters 10 and 11 hold the slot and the 9th the plane plus one: CheckBox212 gives slot
    // 12, plane 1. The 10th character must itself be a digit, not only the pair parse as a number.
    const int slot = name.mid(9, 2).toInt(&slotOk);
    const QChar planeDigit = name.at(name.size() - 3);
    if (!slotOk || !planeDigit.isDigit() || !name.at(9).isDigit())
        return key;
    key.Slot = slot;
    key.Plane = planeDigit.digitValue() - 1;
    // A key that parses but is out of range is replaced by a default one, so callers see Slot and
    // Plane both -1.
    if (!key.Valid())
        return TBoxKey{};
    return key;
}

QString WindowSection(int slot, int plane)
{
    return ChannelName(slot) + "_" + QString::number(plane);
}

std::vector<TChoiceChannel> ReadChoiceChannels(const TQVTIniFile& mainIni)
{
    std::vector<TChoiceChannel> channels;
    for (int slot = 0; slot < ChannelSlotCount; ++slot) {
        const QString name = ChannelName(slot);
        // Only channels whose CheckBox1 is set in [Scale] appear; an empty Label2 falls back to
        // the channel name just as a missing one does.
        if (!mainIni.ReadBool(ScaleSection, name + "CheckBox1", false))
            continue;
        TChoiceChannel c;
        c.Slot = slot;
        c.Fast = mainIni.ReadBool(ScaleSection, name + "CheckBoxFast", false);
        c.Label = mainIni.ReadString(ScaleSection, name + "Label2", name);
        if (c.Label.isEmpty())
            c.Label = name;
        channels.push_back(c);
    }
    return channels;
}

bool SavedBoxChecked(const TQVTIniFile& mainIni, int slot, int plane)
{
    return mainIni.ReadBool(WindowSectionKey, BoxName(slot, plane), false);
}

void SaveBoxChecked(TQVTIniFile& mainIni, int slot, int plane, bool checked)
{
    mainIni.WriteBool(WindowSectionKey, BoxName(slot, plane), checked);
}

bool ChannelInvisible(const TQVTIniFile& mainIni, int slot)
{
    return mainIni.ReadBool(InvisibleSection, ChannelName(slot), false);
}

// ---- geometry ---------------------------------------------------------------------------------

TGridLayout LayoutGrid(const std::vector<TChoiceChannel>& channels, int cancelButtonHeight)
{
    TGridLayout layout;
    int dacRows = 0;
    int adcRows = 0;
    for (const TChoiceChannel& c : channels) {
        // Each column counts its own rows, so outputs and inputs both start at Y 16; the third
        // input row sits at Y 48.
        const bool dac = c.Slot < FirstAdcSlot;
        int& used = dac ? dacRows : adcRows;
        layout.Rows.push_back({c.Slot, dac ? GridDacColumn : GridAdcColumn, GridRowHeight * used + GridRowHeight});
        ++used;
    }
    const int longest = std::max(dacRows, adcRows);
    // Up to eight rows in the longer column keep the minimum height; ten rows give 16 × 10 + 32 =
    // 192 and the Cancel button at 157.
    layout.ClientHeight = longest <= 8 ? GridMinClientHeight : GridRowHeight * longest + 32;
    layout.CancelTop = layout.ClientHeight - 35;
    if (!layout.Rows.empty()) {
        const int lastY = layout.Rows.back().Y;
        // The last listed row decides: once its Y passes 200 (thirteen rows in its column, Y 208)
        // the height comes from that row and the button height instead.
        if (lastY > TallGridY) {
            layout.ClientHeight = lastY + cancelButtonHeight + 15;
            layout.CancelTop = lastY + 10;
        }
    }
    return layout;
}

// ---- fast-scan rules ------------------------------------------------------------------------

TBoxState InitialBoxState(int plane, bool fastMode, bool channelFast, bool savedChecked)
{
    // Outside fast mode each box is enabled with its saved state; in fast mode a forward box is
    // enabled only for a fast-capable channel and checked only when also saved so.
    if (!fastMode)
        return {savedChecked, true};
    if (plane == PlaneFwd)
        return {savedChecked && channelFast, channelFast};
    return {false, false};
}

// ---- summary --------------------------------------------------------------------------------

TChoiceSummary Summarize(const std::vector<bool>& checked)
{
    TChoiceSummary s;
    // Steps one channel (ImagePlaneCount entries) at a time and stops before a group whose lift
    // entry would lie past the end.
    for (size_t i = 0; i + PlaneFly < checked.size(); i += ImagePlaneCount) {
        s.AnyBackward = s.AnyBackward || checked[i + PlaneBwd];
        s.AnyFly = s.AnyFly || checked[i + PlaneFly];
    }
    // An empty vector gives all three flags false.
    s.TurnOnFirstForward = s.AnyFly && !checked.empty() && !checked.front();
    return s;
}

// ---- the device window's side ---------------------------------------------------------------

bool TDeviceAcquisition::PauseScan()
{
    return device_.PauseScan();
}

void TDeviceAcquisition::StartScan()
{
    device_.StartScan();
}

bool TDeviceAcquisition::HoldDisplay()
{
    return device_.ShowThread().Hold();
}

void TDeviceAcquisition::ReleaseDisplay()
{
    device_.ShowThread().Release();
}

TImageChannels& TDeviceAcquisition::Channels()
{
    return device_.GoXYThread().Channels;
}

IScanControl& TDeviceAcquisition::ScanControl()
{
    return device_.GoXYThread().ScanControl();
}

TShowThread* TDeviceAcquisition::DisplayThread()
{
    return &device_.ShowThread();
}

void TDeviceAcquisition::PublishSummary(const TChoiceSummary& summary)
{
    device_.GoXYThread().PublishChoiceSummary(summary.AnyBackward, summary.AnyFly);
}

void TDeviceAcquisition::ShowStatus(const QString& text)
{
    device_.GoXYThread().ShowStatus(text);
}

// ---- switching ------------------------------------------------------------------------------

void TChannelSwitcher::Enter()
{
    // Only the step from zero pauses and remembers whether the scan was running; nested calls just
    // count.
    if (depth_++ > 0)
        return;
    wasRunning_ = acquisition_.PauseScan();
    // A display thread that does not park in time cannot harm the buffers:
    // it never reads them, and every reader holds its own snapshot.
    acquisition_.HoldDisplay();
}

void TChannelSwitcher::Leave()
{
    // Inner calls only count down; the outermost releases the display before restarting the scan,
    // and clears wasRunning_ first so the next pause starts afresh.
    if (--depth_ > 0)
        return;
    acquisition_.ReleaseDisplay();
    if (wasRunning_) {
        wasRunning_ = false;
        acquisition_.StartScan();
    }
}

bool TChannelSwitcher::SwitchOn(int slot, int plane, const QString& label,
                                const std::function<void(int index)>& openWindow)
{
    const int index = ImageChannelIndex(slot, plane);
    TImageChannels& channels = acquisition_.Channels();
    // The checks short-circuit, so no buffer is allocated for an invalid slot or index.
    if (!IsValidSlot(slot) || !IsValidImageChannel(index) ||
        !GuardedAllocChannelBuffer(channels, acquisition_.ScanControl(), index))
        return false;
    Rename(slot, plane, label);
    // The frame under way was begun without it: its rows come from the next frame on.
    if (wasRunning_) {
        const TDaten& buffer = channels[index];
        acquisition_.ShowStatus(ChannelJoinsNextFrameText(buffer.Name + buffer.Suffix));
    }
    if (openWindow)
        openWindow(index);
    return true;
}

void TChannelSwitcher::Rename(int slot, int plane, const QString& label)
{
    const int index = ImageChannelIndex(slot, plane);
    if (!IsValidSlot(slot) || !IsValidImageChannel(index))
        return;
    TDaten& buffer = acquisition_.Channels()[index];
    buffer.Suffix = PlaneSuffix(plane);
    // The suffix is set separately, so a long label loses only its own tail.
    buffer.Name = label.left(NameLength);
}

bool TChannelSwitcher::SwitchOff(int slot, int plane, const std::function<void(int index)>& closeWindows)
{
    const int index = ImageChannelIndex(slot, plane);
    if (!IsValidSlot(slot) || !IsValidImageChannel(index))
        return false;
    // When the free is refused the windows stay open, since the buffer they show still exists.
    if (!GuardedFreeChannelBuffer(acquisition_.Channels(), acquisition_.ScanControl(), index))
        return false;
    if (closeWindows)
        closeWindows(index);
    return true;
}

} // namespace qvt
