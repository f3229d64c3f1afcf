// The spectroscopy window's fit line, its hand-over as the cantilever
// sensitivity, the file and the clipboard.

#include "spectro/SpektForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "lockin/OsziFrame.h"
#include "platform/CheckedWrite.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBoxes.h"
#include "widgets/SimpleChart.h"
#include "widgets/SteadyLayout.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {
// Ini section for the save and window options; the option window reads and writes the same keys
// under this name, so both must stay equal.
const char* const Opt = "SpektOpt";
// Channel-table slots that Label21Click accepts as the Y axis: SlotAdc1 in contact mode, SlotDac13
// in the dynamic modes.
constexpr int SlotAdc1 = 26;
constexpr int SlotDac13 = 12;
// Compared with each ADC slot's address to find the second Y channel accepted in the dynamic
// modes.
constexpr int DynamicAmplitudeAddress = 11;

// Falls back to DefaultSaveName both when there is no ini and when the key is missing.
QString DefaultName()
{
    return UserIni ? UserIni->ReadString(Opt, "SaveName", DefaultSaveName()) : DefaultSaveName();
}
} // namespace

// Builds the fit row (Fit button and slope label) and the button row, then the comment edit; all
// three are added only if the window's top layout is a QVBoxLayout. Label21, SaveButton and Image1
// send their mouse events through eventFilter.
void TSpektForm::BuildSaveControls()
{
    auto* row = new QHBoxLayout;
    FitButton = new QPushButton("Linear Fit", this);
    FitButton->setObjectName("FitButton");
    connect(FitButton, &QPushButton::clicked, this, [this] { FitButtonClick(); });
    Label21 = new QLabel(this);
    Label21->setObjectName("Label21");
    Label21->setToolTip("Click to use for rescale");
    Label21->installEventFilter(this);
    SaveButton = new QToolButton(this);
    SaveButton->setObjectName("SaveButton");
    SaveButton->setText("Save");
    // Checked means auto save is on; the state is always set from the ini key, never by the button
    // itself.
    SaveButton->setCheckable(true);
    // The button's own toggling is replaced by the two handlers.
    SaveButton->installEventFilter(this);
    SaveAsButton = new QPushButton("Save as", this);
    SaveAsButton->setObjectName("SaveAsButton");
    connect(SaveAsButton, &QPushButton::clicked, this, [this] { SaveAsButtonClick(); });
    ButtonCopy = new QPushButton("Copy", this);
    ButtonCopy->setObjectName("ButtonCopy");
    connect(ButtonCopy, &QPushButton::clicked, this, [this] { ButtonCopyClick(); });
    // Nothing to write until the first curve is in.
    for (QWidget* w : std::initializer_list<QWidget*>{SaveButton, SaveAsButton, ButtonCopy})
        w->setEnabled(false);
    SpeedButton4 = new QPushButton("Options", this);
    SpeedButton4->setObjectName("SpeedButton4");
    connect(SpeedButton4, &QPushButton::clicked, this, [this] {
        if (ShowOptions)
            ShowOptions();
    });
    // The window has a fixed size: the slope's text takes the width beside the
    // Fit button that is there and never widens the window or moves the buttons.
    Label21->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* fitRow = new QHBoxLayout;
    fitRow->addWidget(FitButton);
    fitRow->addWidget(Label21, 1);
    for (QWidget* w : std::initializer_list<QWidget*>{SaveButton, SaveAsButton, ButtonCopy, SpeedButton4})
        row->addWidget(w);
    row->addStretch();
    EditComment = new QLineEdit(this);
    EditComment->setObjectName("EditComment");
    KeepPlaceWhenHidden(EditComment); // the window keeps its size with or without comments
    if (auto* top = qobject_cast<QVBoxLayout*>(layout())) {
        top->addLayout(fitRow);
        top->addLayout(row);
        top->addWidget(EditComment);
    }
    // Tracking delivers MouseMove without a pressed button, so the status bar follows the cursor
    // over the chart.
    Image1->setMouseTracking(true);
    Image1->installEventFilter(this);
    // Calls from outside pass no confirmed name, so those saves never replace an existing file.
    SaveSpectrum = [this](const QString& base) { SaveSpektFile(base); };
}

// Both columns are clamped to 0..7, so a stored ViewX of 9 plots column 7. Lead-in and lead-out
// are shown unless the ini says otherwise.
TSpektPlot TSpektForm::CurrentPlot(int& xColumn, int& yColumn) const
{
    const QString section = Section();
    xColumn = std::clamp(UserIni ? UserIni->ReadInteger(section, "ViewX", 0) : 0, 0, 7);
    yColumn = std::clamp(UserIni ? UserIni->ReadInteger(section, "ViewY0", 0) : 0, 0, 7);
    const bool showLead = !UserIni || UserIni->ReadBool(section, "ShowLeadInOut", true);
    return MapSpektPlot(SpektData, measured_.Points, xColumn, yColumn, showLead);
}

int TSpektForm::ColumnSlot(int column) const
{
    // The column is clamped the same way as in CurrentPlot before indexing the measured slots.
    return measured_.Slots[static_cast<size_t>(std::clamp(column, 0, 7))];
}

// Units come from the columns the fit was made on (fitX_, fitY_), not from the columns shown now.
// Clearing the style sheet drops an earlier red or lime mark.
void TSpektForm::ShowSlope(double slope)
{
    const TIOScale& xs = measured_.Scales[static_cast<size_t>(fitX_)];
    const TIOScale& ys = measured_.Scales[static_cast<size_t>(fitY_)];
    Label21->setText(GeneralText(slope, 5) + " [" + ys.UnitName + " / " + xs.UnitName + "]");
    Label21->setStyleSheet({});
}

// The columns are recorded before the checks, so Label21Click and ShowSlope always match the last
// attempted fit.
void TSpektForm::FitButtonClick()
{
    // The line is fitted to the curve on the plot; a preview was never
    // measured, and its slope must not become a sensitivity.
    if (shown_.Preview) {
        fit_ = TSpektFit{};
        Label21->clear();
        ShowMessage(MsgKind::Information, SpektFitPreviewMessage);
        return;
    }
    // Fractions of the plot width, written when an end is dragged; the defaults 0 and 1 fit the
    // whole curve.
    const double start = UserIni ? UserIni->ReadFloat("Spekt", "StartFit", 0.0) : 0.0;
    const double stop = UserIni ? UserIni->ReadFloat("Spekt", "StopFit", 1.0) : 1.0;
    fit_ = FitSpektLine(SpektData, shown_.Plot, shown_.X, shown_.Y, start, stop);
    fitX_ = shown_.X;
    fitY_ = shown_.Y;
    // With one point or none there is no line, and the old text in Label21 stays.
    if (fit_.N <= 1) {
        ShowMessage(MsgKind::Information, SpektTooFewMessage);
        return;
    }
    if (!fit_.Valid) {
        Label21->setText("???");
        return;
    }
    ShowSlope(fit_.Slope);
    DrawFitOverlay();
}

// Fit ends are kept on the plot's pixel grid and turned back into data values: with XMin 0 and
// XScale 25.5, pixel 51 is x = 2.0; y runs downward from YMax. A zero scale leaves the previous
// overlay as it is.
void TSpektForm::DrawFitOverlay()
{
    const TSpektPlot& plot = shown_.Plot;
    if (plot.XScale == 0.0 || plot.YScale == 0.0)
        return;
    const auto toX = [&plot](int px) { return plot.XMin + px / plot.XScale; };
    const auto toY = [&plot](int py) { return plot.YMax - py / plot.YScale; };
    auto& list = Image1->SeriesList;
    // The chart list holds raw pointers, so the old series are taken out before the unique_ptrs
    // replace and free them.
    list.removeAll(fitLine_.get());
    list.removeAll(fitEnds_.get());
    fitLine_ = std::make_unique<TChartSeries>();
    fitEnds_ = std::make_unique<TChartSeries>();
    // At least 1 even if LineWidth rounds to 0; the fit line is drawn twice as wide as that.
    const int width =
        std::max(1, UserIni ? static_cast<int>(Round(UserIni->ReadFloat(Section(), "LineWidth", 1.0))) : 1);
    fitLine_->Color = Qt::red;
    fitLine_->Width = 2 * width;
    fitEnds_->Color = Qt::black;
    fitEnds_->Style = ssSquare;
    fitEnds_->Width = 8;
    // The same two points make the red line and the black squares that serve as drag handles.
    for (const QPoint& p : {fit_.Start, fit_.End}) {
        fitLine_->AddXY(toX(p.x()), toY(p.y()));
        fitEnds_->AddXY(toX(p.x()), toY(p.y()));
    }
    Image1->AddSeries(fitLine_.get());
    Image1->AddSeries(fitEnds_.get());
    Image1->update();
}

// Hands the slope over only after checks on the axes. A wrong X, or a wrong Y in contact mode,
// only asks for confirmation; a wrong Y in a dynamic mode refuses and marks the label red.
void TSpektForm::Label21Click()
{
    if (fit_.Slope == 0.0 || !fit_.Valid) {
        ShowMessage(MsgKind::Information, "Invalid Value!");
        return;
    }
    const int xSlot = ColumnSlot(fitX_);
    const int ySlot = ColumnSlot(fitY_);
    // -1 without a z-sensor hook, so then only SlotZ passes without a question.
    const int zSensor = ZSensorSlot ? ZSensorSlot() : -1;
    const auto label = [](int slot) { return ChannelTable[static_cast<size_t>(slot)].Label; };
    if (xSlot != SlotZ && (zSensor < 0 || xSlot != zSensor) &&
        ShowMessage(MsgKind::Confirmation, "X-Axis isn't " + label(SlotZ) + "! Continue?", MsgButtons::YesNo) !=
            MsgResult::Yes)
        return;
    const int mode = MicroscopeState.FeedbackMode.load();
    if (mode == FeedbackCmAFM && ySlot != SlotAdc1 &&
        ShowMessage(MsgKind::Confirmation, "Y-Axis isn't " + label(SlotAdc1) + "! Continue?", MsgButtons::YesNo) !=
            MsgResult::Yes)
        return;
    // Takes the first ADC slot with that address; with none found, the warning names only the DAC
    // slot.
    if (mode >= FeedbackNcAFMR) {
        int adc = -1;
        for (int s = FirstAdcSlot; s < ChannelSlotCount; ++s) {
            if (ChannelTable[static_cast<size_t>(s)].Address.load() == DynamicAmplitudeAddress) {
                adc = s;
                break;
            }
        }
        if (ySlot != SlotDac13 && (adc < 0 || ySlot != adc)) {
            ShowMessage(MsgKind::Warning,
                        "Y-Axis isn't " + label(SlotDac13) + (adc >= 0 ? " or " + label(adc) : QString()) + "!");
            Label21->setStyleSheet("color: red");
            return;
        }
    }
    // Y unit over X unit; if no sensitivity can be made from them, the label turns red without a
    // message.
    const std::optional<double> value =
        SensitivityFromSlope(fit_.Slope, measured_.Scales[static_cast<size_t>(fitY_)].UnitName,
                             measured_.Scales[static_cast<size_t>(fitX_)].UnitName);
    if (!value) {
        Label21->setStyleSheet("color: red");
        return;
    }
    // Only one of the two parameters is written, chosen by the feedback mode; RefreshScanPara and
    // ResonanceSlope run after either.
    const TSensitivityStore store = SensitivityToStore(mode, *value);
    if (store.ContactMode) {
        CantileverParams.CantileverScaleCMAFM = store.Value;
        if (MainIni)
            MainIni->WriteFloat("Microscope", "CantileverScaleCMAFM", store.Value);
    } else if (store.Dynamic) {
        CantileverParams.CantileverScaleNCAFM = store.Value;
        if (MainIni)
            MainIni->WriteFloat("Microscope", "CantileverScaleNCAFM", store.Value);
    }
    if (RefreshScanPara)
        RefreshScanPara();
    // Shown only once it was taken, whatever the mode: a refused slope must
    // not look as if it were in use.
    if (ResonanceSlope)
        ResonanceSlope(fit_.Slope);
    // Lime on black marks the slope as in use, until ShowSlope clears it on the next fit or drag.
    Label21->setStyleSheet("color: lime; background: black");
}

// The file and the clipboard both use this delimiter; index 1 is the default.
QString TSpektForm::LoadDelimiter() const
{
    return SaveDelimiter(UserIni ? UserIni->ReadInteger(Opt, "DelimiterSave", 1) : 1);
}

// Called by the option window after each change to the save keys.
void TSpektForm::ApplySaveOptions()
{
    const bool comment = UserIni && UserIni->ReadBool(Opt, "SaveComment", false);
    EditComment->setVisible(comment);
    SaveButton->setChecked(UserIni && UserIni->ReadBool(Opt, "AutoSave", false));
}

// Returns true only when the file was written. A missing folder or an existing, unconfirmed file
// opens Save as, which saves again under the new name; this call still returns false.
bool TSpektForm::SaveSpektFile(const QString& baseName, const QString& confirmed)
{
    // Nothing measured yet: there is no curve to write.
    if (UserIni == nullptr || !measured_.Valid)
        return false;
    const QString ext = UserIni->ReadString(Opt, "SaveExt", "txt");
    // Returns the file name to write and the number to store next when numbering is on.
    const TSpektFileName name = SpektFileName(baseName, ext, UserIni->ReadBool(Opt, "SaveNumbered", false),
                                              UserIni->ReadInteger(Opt, "NextNumber", 0));
    // A number is used up by a written file or one already there, never by a failed write.
    const auto useNumber = [&] {
        if (!UserIni->ReadBool(Opt, "SaveNumbered", false))
            return;
        UserIni->WriteInteger(Opt, "NextNumber", name.NextNumber);
        if (ShowNextNumber)
            ShowNextNumber(name.NextNumber);
    };
    const QFileInfo info(name.Name);
    if (!info.dir().exists()) {
        ShowMessage(MsgKind::Information, "Directory does not exist!");
        SaveAsButtonClick();
        return false;
    }
    // Only the file the operator answered "replace?" with Yes for is replaced.
    const bool replace = !confirmed.isEmpty() && info.absoluteFilePath() == QFileInfo(confirmed).absoluteFilePath();
    // The taken number is used up, so the next numbered try moves past the existing file.
    if (info.exists() && !replace) {
        useNumber();
        ShowMessage(MsgKind::Information, "File already exists!");
        SaveAsButtonClick();
        return false;
    }
    int xColumn = 0, yColumn = 0;
    const TSpektPlot plot = CurrentPlot(xColumn, yColumn);
    TSpektFileSpec fileFormat;
    fileFormat.Comment = UserIni->ReadBool(Opt, "SaveComment", false);
    fileFormat.CommentText = EditComment->text();
    fileFormat.AllData = UserIni->ReadBool(Opt, "yAxisAll", true);
    fileFormat.Header = UserIni->ReadBool(Opt, "SaveHeader", false);
    // Without its own key, the x column is written exactly when not all data are written.
    fileFormat.XAxis = UserIni->ReadBool(Opt, "xAxis", !fileFormat.AllData);
    fileFormat.Delimiter = LoadDelimiter();
    // The curve is written with the settings it was measured with.
    fileFormat.Points = measured_.Points;
    fileFormat.CountCh = measured_.CountCh;
    fileFormat.ZNoise = measured_.ZNoise;
    // The four channel labels start at Ch0; the units start at scale 1.
    for (int c = 0; c < 4; ++c)
        fileFormat.ChannelLabels[static_cast<size_t>(c)] =
            measured_.Scales[static_cast<size_t>(TSpektData::Ch0 + c)].Label;
    for (size_t c = 0; c < fileFormat.Units.size(); ++c)
        fileFormat.Units[c] = measured_.Scales[c + 1].UnitName;
    if (!fileFormat.AllData)
        DisplayData();
    fileFormat.XColumn = xColumn;
    fileFormat.YColumn = yColumn;
    const auto label = [this](int column) { return measured_.Scales[static_cast<size_t>(column)].Label; };
    fileFormat.XLabel = label(xColumn);
    fileFormat.YLabel = label(yColumn);
    fileFormat.First = plot.First;
    fileFormat.Last = plot.Last;
    // Whole or not at all, and never over a file that appeared meanwhile.
    const QByteArray text = SpektFileText(SpektData, fileFormat).toLatin1();
    // An empty string means success; otherwise it holds the cause shown in the warning.
    if (const QString failure =
            WriteFileWhole(name.Name, text, replace ? TFinalName::Replace : TFinalName::NoReplace);
        !failure.isEmpty()) {
        ShowMessage(MsgKind::Warning, WithCause("File access error!", failure));
        return false;
    }
    useNumber();
    // Quoted like SaveName in the option window.
    UserIni->WriteString(Opt, "LastSaveName", '"' + name.Name + '"');
    setWindowTitle(name.Name);
    return true;
}

// Picks a new base name and extension, stores them with NextNumber reset to 1, then saves.
// "/d/run.csv" gives base "/d/run" and extension "csv"; "/d/a.b.csv" gives base "/d/a.b"; "/d/run"
// keeps the old extension.
void TSpektForm::SaveAsButtonClick()
{
    const QString ext = UserIni ? UserIni->ReadString(Opt, "SaveExt", "txt") : QString("txt");
    const QString folder = QFileInfo(DefaultName()).path();
    QString chosen;
    if (AskSaveName) {
        chosen = AskSaveName(folder, ext);
    } else {
        chosen = AskFile(this, {TFileDialogAsk::Kind::Save, {}, folder, "spectra (*." + ext + ")", {}, ext}).Path;
    }
    // A cancelled dialog gives an empty path and nothing is stored.
    if (chosen.isEmpty()) {
        ShowMessage(MsgKind::Warning, "File not saved!");
        return;
    }
    const QFileInfo info(chosen);
    const QString newExt = info.suffix().isEmpty() ? ext : info.suffix();
    const QString base = info.suffix().isEmpty() ? chosen : info.path() + "/" + info.completeBaseName();
    if (UserIni) {
        UserIni->WriteString(Opt, "SaveExt", newExt);
        UserIni->WriteString(Opt, "SaveName", '"' + base + '"');
        UserIni->WriteInteger(Opt, "NextNumber", 1);
    }
    if (ShowNextNumber)
        ShowNextNumber(1);
    // The dialog asked whether to replace a file of that name: a Yes is the
    // operator's word for that file.
    SaveSpektFile(base, info.suffix().isEmpty() ? chosen + "." + ext : chosen);
}

// The press was swallowed in eventFilter; this puts the checked state back to the stored AutoSave
// value.
void TSpektForm::SaveButtonClick()
{
    SaveButton->setChecked(UserIni && UserIni->ReadBool(Opt, "AutoSave", false));
}

// Shift+click switches auto save and saves nothing. A plain click switches auto save off, writing
// that before the save, and then saves once under the stored name.
void TSpektForm::SaveButtonMouseUp(bool shift)
{
    bool autoSave = UserIni && UserIni->ReadBool(Opt, "AutoSave", false);
    if (shift) {
        autoSave = !autoSave;
    } else {
        autoSave = false;
        if (UserIni)
            UserIni->WriteBool(Opt, "AutoSave", false);
        SaveSpektFile(DefaultName());
    }
    // The final state goes to the ini, the button and the option window's checkbox.
    if (UserIni)
        UserIni->WriteBool(Opt, "AutoSave", autoSave);
    SaveButton->setChecked(autoSave);
    if (ShowAutoSave)
        ShowAutoSave(autoSave);
}

// Nothing is copied before a curve was measured; the clipboard always gets the whole measured
// data, whatever the view.
void TSpektForm::ButtonCopyClick()
{
    if (!measured_.Valid)
        return;
    QApplication::clipboard()->setText(
        SpektClipboardText(SpektData, measured_.Points, measured_.CountCh, measured_.ZNoise, LoadDelimiter()));
}

// The slope label, the Save button and the chart share this filter.
bool TSpektForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Label21 && event->type() == QEvent::MouseButtonRelease) {
        Label21Click();
        return true;
    }
    if (watched == SaveButton) {
        // A disabled button gets normal handling, so no save runs before the first curve.
        if (!SaveButton->isEnabled())
            return QWidget::eventFilter(watched, event);
        // The press is swallowed so QToolButton never toggles itself; a release with any button
        // other than the left is swallowed too.
        if (event->type() == QEvent::MouseButtonPress)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* m = static_cast<QMouseEvent*>(event);
            if (m->button() == Qt::LeftButton) {
                SaveButtonClick();
                SaveButtonMouseUp(m->modifiers() & Qt::ShiftModifier);
            }
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (watched != Image1)
        return QWidget::eventFilter(watched, event);
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseMove &&
        event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::Leave)
        return QWidget::eventFilter(watched, event);
    // Returning false lets the chart see Leave as well.
    if (event->type() == QEvent::Leave) {
        StatusBar->clear();
        return false;
    }
    const TSpektPlot& plot = shown_.Plot;
    auto* m = static_cast<QMouseEvent*>(event);
    const QPoint chart = m->position().toPoint();
    // Chart pixels to the plot's 255-pixel grid.
    const double x = Image1->PixelToX(chart.x());
    const double y = Image1->PixelToY(chart.y());
    // With XMin 0 and XScale 25.5, x = 2.0 lands on pixel 51; with YMax 5 and YScale 51, y = 3
    // lands on pixel 102.
    const QPoint p(static_cast<int>(Round((x - plot.XMin) * plot.XScale)),
                   static_cast<int>(Round((plot.YMax - y) * plot.YScale)));
    if (plot.XScale == 0.0)
        StatusBar->setText("dx=0 !");
    else if (plot.YScale == 0.0)
        StatusBar->setText("dy=0 !");
    else
        StatusBar->setText("( " + GeneralText(x, 5) + " ; " + GeneralText(y, 5) + " )");
    // The nearer end is picked; on a tie the end point moves (1 is Start, 2 is End).
    if (event->type() == QEvent::MouseButtonPress && m->button() == Qt::LeftButton && fit_.Valid) {
        const double ds = std::hypot(p.x() - fit_.Start.x(), p.y() - fit_.Start.y());
        const double de = std::hypot(p.x() - fit_.End.x(), p.y() - fit_.End.y());
        dragging_ = ds < de ? 1 : 2;
    }
    // The press already moves the chosen end to the cursor.
    if (dragging_ != 0 && event->type() != QEvent::MouseButtonRelease) {
        (dragging_ == 1 ? fit_.Start : fit_.End) = p;
        DrawFitOverlay();
    }
    if (dragging_ != 0 && event->type() == QEvent::MouseButtonRelease) {
        dragging_ = 0;
        if (UserIni) {
            // Stored as fractions of SpektPlotWidth, the form FitButtonClick reads back.
            UserIni->WriteFloat("Spekt", "StartFit", fit_.Start.x() / double(SpektPlotWidth));
            UserIni->WriteFloat("Spekt", "StopFit", fit_.End.x() / double(SpektPlotWidth));
        }
        // Without a slope the fit becomes invalid with slope 0, so Label21Click refuses it.
        const std::optional<double> slope = DraggedSlope(plot, fit_.Start, fit_.End);
        fit_.Slope = slope.value_or(0.0);
        fit_.Valid = slope.has_value();
        if (slope)
            ShowSlope(*slope);
        else
            Label21->setText("???");
    }
    // The chart always gets the mouse events too.
    return false;
}

} // namespace qvt
