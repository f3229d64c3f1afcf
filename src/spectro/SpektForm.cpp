/*
 * Runs the spectroscopy tool window: the operator picks a measurement kind, sets the point,
 * delays, dz and bias values, chooses up to four input channels, previews the excitation and
 * acquires curves through TInOutForm. Most settings live in a user INI section named after the
 * kind, so selecting a kind reloads each shown edit and applies it as if Enter were pressed. A run
 * snapshots CurrentSettings and the column scales into runInfo_, loads the ramp, and then loops
 * StartCurve, the device's spektDataReady and CurveReady, folding each curve into run_ until the
 * counter says stop. Any change that makes CurrentSettings differ from the snapshot ends the run.
 * Finished curves become SpektData and measured_, which the plot, Save and Copy use; previews are
 * drawn from preview_.
 */
#include "spectro/SpektForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "device/SpektRequests.h"
#include "lockin/OsziFrame.h"
#include "platform/MessageBoxes.h"
#include "scan/DeviceWorkers.h"
#include "widgets/NumericEdit.h"
#include "widgets/SimpleChart.h"
#include "widgets/SteadyLayout.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qvt {

// The single live form: set by the constructor, cleared by the destructor only while it still
// points here.
TSpektForm* SpektForm = nullptr;

namespace {

constexpr int FirstAdcSlotForRef = 26; // ADC1: the unit of the Ref edit
// The feedback set whose Setpoint the Ref edit reads and writes.
constexpr int ConstantHeightMode = 3;
// Period of the timer that resends the last point while a curve runs.
constexpr int TrackIntervalMs = 20;
constexpr int PlotSize = 360;
const char* const HintDz = ">0 for retract";
// The delay edits are in microseconds; Delay1 and Delay2 hold seconds.
constexpr double UsPerSecond = 1.0e6;

QString Number5(double v)
{
    return QString::number(v, 'g', 5);
}

// Microseconds with their tenths (a tick is 25.6 µs): every digit the
// controller runs, so the edit and the key read back as the delay sent.
QString MicrosecondsText(double us)
{
    return QString::number(us, 'g', 10);
}

// The shortest text, five digits at least, that reads back as the same digit
// of an output (v / factor - offset rounded): 1234.55 nm on a 0.05 nm grid
// must not come back as 1234.6.
QString GridText(double v, const TIOScale& scale, bool withOffset = false)
{
    // Offset only counts when withOffset is set, as for the bias output.
    const double factor = scale.Factor.load();
    const double offset = withOffset ? double(scale.Offset.load()) : 0.0;
    // A zero or non-finite factor leaves no grid to match, so five digits are shown.
    if (factor == 0.0 || !std::isfinite(factor) || !std::isfinite(v))
        return Number5(v);
    // Example: factor 0.05 and v 1234.55 give digit 24691; "1234.6" reads back as 24692, so
    // precision 6 is tried and "1234.55" is returned.
    const double digit = Round(v / factor - offset);
    for (int precision = 5; precision < 17; ++precision) {
        const QString text = QString::number(v, 'g', precision);
        if (Round(text.toDouble() / factor - offset) == digit)
            return text;
    }
    // Seventeen significant digits always read back as the same double.
    return QString::number(v, 'g', 17);
}

// The stored colours keep red in the low byte and blue in bits 16..23.
QColor FromWindowsRgb(uint32_t rgb)
{
    return QColor(int(rgb & 0xFF), int((rgb >> 8) & 0xFF), int((rgb >> 16) & 0xFF));
}

// kept tells whether an earlier measurement is still there to show.
QString RunEndedText(const QString& what, bool kept)
{
    return "Run ended: " + what + " changed" +
           (kept ? QString("; the curves measured so far are kept") : QString(" before a curve was complete"));
}

// Empty when both label and unit are empty, else "Label [Unit]".
QString AxisText(const TIOScale& scale)
{
    if (scale.Label.isEmpty() && scale.UnitName.isEmpty())
        return {};
    return scale.Label + " [" + scale.UnitName + "]";
}

// Returns a reference into the shared MicroscopeState, so a write through it changes the feedback
// values that every other user of that state reads.
TFeedbackSet& FeedbackSetOf(int mode)
{
    return MicroscopeState.FeedbackSets[FeedbackSetIndex(ValidFeedbackMode(mode))];
}

} // namespace

// Besides the widgets, the constructor wires the device's curve signal and a track timer; the
// lifecycle steps that read the INI are in FormCreate.
TSpektForm::TSpektForm(TInOutForm& device, QWidget* parent) : QWidget(parent, Qt::Tool), device_(device)
{
    SpektForm = this;
    setObjectName("SpektForm");
    setWindowTitle("Spectroscopy");
    setWindowFlag(Qt::WindowStaysOnTopHint);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The lambda owns its copy of the distribution and draws from the member engine noise_; it is
    // the random source handed to qvt::PrepareExcitation.
    Random = [this, uniform]() mutable { return uniform(noise_); };
    // Three separate tables: noiseTable_ for the per-curve z-noise reload, preview_ for drawing
    // the excitation, run_ for averaging a run's curves.
    noiseTable_ = std::make_unique<TSpektData>();
    preview_ = std::make_unique<TSpektData>();
    run_ = std::make_unique<TSpektData>();
    BuildControls();
    // Every curve the device reports arrives here; CurveReady drops those that come while this
    // form is not measuring.
    connect(&device_, &TInOutForm::spektDataReady, this, &TSpektForm::CurveReady);
    trackTimer_ = new QTimer(this);
    trackTimer_->setInterval(TrackIntervalMs);
    // While a curve runs and the device's Timer3 is active, the last point is sent again every 20
    // ms.
    connect(trackTimer_, &QTimer::timeout, this, [this] {
        if (measuring_ && device_.Timer3Active())
            device_.TrackXY(lastX_, lastY_);
    });
}

TSpektForm::~TSpektForm()
{
    // The base class closes the window after this one's members are gone; the focus leaving
    // the kind box then must not choose a kind.
    ComboBox1->disconnect(this);
    // Cleared only if it still points here, so a newer form's pointer is kept.
    if (SpektForm == this)
        SpektForm = nullptr;
}

// ---- controls ---------------------------------------------------------------------------

void TSpektForm::BuildControls()
{
    auto* top = new QVBoxLayout(this);
    // The window takes the size of its contents.
    top->setSizeConstraint(QLayout::SetFixedSize);

    auto* kindRow = new QHBoxLayout;
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setCompleter(nullptr); // a part of a name stays red, not completed
    ComboBox1->setMinimumWidth(150);
    // Choosing an entry and pressing Enter in typed text both go through the same check, which
    // selects only exact names.
    connect(ComboBox1, &QComboBox::textActivated, this, [this] { ComboBox1Change(); });
    connect(ComboBox1->lineEdit(), &QLineEdit::returnPressed, this, [this] { ComboBox1Change(); });
    kindRow->addWidget(ComboBox1);
    Button1 = new QPushButton("Pre", this);
    Button1->setObjectName("Button1");
    Button1->setToolTip("Preview Exitation");
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    kindRow->addWidget(Button1);
    kindRow->addStretch();
    top->addLayout(kindRow);

    auto* grid = new QGridLayout;
    // Each edit takes three grid columns: label, edit, unit. Its triple is stored at index number
    // − 1 so ShowEdit can hide or show all three together.
    const auto addEdit = [&](int number, const QString& label, const QString& hint, int row, int col) {
        auto* edit = new TNumericEdit(QString("Edit%1").arg(number), this);
        edit->setFixedWidth(80);
        auto* name = new QLabel(label, this);
        name->setToolTip(hint);
        auto* unit = new QLabel(this);
        // A kind hides the edits it has no use for: their room stays, so the
        // plot and the buttons below keep their place from kind to kind.
        for (QWidget* w : std::initializer_list<QWidget*>{name, edit, unit})
            KeepPlaceWhenHidden(w);
        grid->addWidget(name, row, col * 3);
        grid->addWidget(edit, row, col * 3 + 1);
        grid->addWidget(unit, row, col * 3 + 2);
        edits_[number - 1] = edit;
        editLabels_[number - 1] = name;
        unitLabels_[number - 1] = unit;
        return edit;
    };
    // Edit8 (U1) sits left of Edit7 (U2): the numbers do not follow the layout.
    Edit1 = addEdit(1, "X", "", 0, 0);
    Edit2 = addEdit(2, "Y", "", 0, 1);
    Edit3 = addEdit(3, "delay1", "Delay after reach (X,Y)", 1, 0);
    Edit4 = addEdit(4, "delay2", "Delay between Data Points", 1, 1);
    Edit5 = addEdit(5, "dz1", HintDz, 2, 0);
    Edit6 = addEdit(6, "dz2", HintDz, 2, 1);
    Edit8 = addEdit(8, "U1", "", 3, 0);
    Edit7 = addEdit(7, "U2", "", 3, 1);
    Edit5Label = editLabels_[4];
    // Typing is off for X and Y; FormCreate, SetPoint and StartCurve fill them.
    Edit1->setReadOnly(true);
    Edit2->setReadOnly(true);
    unitLabels_[2]->setText("µs");
    unitLabels_[3]->setText("µs");
    top->addLayout(grid);

    // X and Y: quantised to the X/Y outputs; they stay silver, as typed points do.
    const auto pointEnter = [this](TNumericEdit* edit, bool isX) {
        // The other coordinate comes from the stored PointX or PointY, so entering X alone keeps
        // Y. The text is then rewritten on the grid of the X or Y output.
        edit->OnValue = [this, edit, isX](double v) {
            double x = isX ? v : PointX;
            double y = isX ? PointY : v;
            device_.SetSpektPosition(x, y);
            PointX = static_cast<float>(x);
            PointY = static_cast<float>(y);
            edit->setText(GridText(isX ? x : y, ChannelTable[isX ? SlotX : SlotY]));
            if (UserIni)
                UserIni->WriteString("Spekt", isX ? "Edit1" : "Edit2", edit->text());
            // Deferred with singleShot(0) so the colour is set after the edit has finished with
            // this value.
            QTimer::singleShot(0, edit, [edit] { edit->SetColor(EditColor::Silver); });
            return true;
        };
    };
    pointEnter(Edit1, true);
    pointEnter(Edit2, false);
    Edit3->OnValue = [this](double us) {
        // The device returns the delay it actually applied; that, not the typed value, is stored
        // in seconds and shown, so Delay1 matches the controller.
        const double applied = device_.SetSpektDelay(us);
        Delay1 = applied / UsPerSecond;
        Edit3->setText(MicrosecondsText(applied));
        if (UserIni)
            UserIni->WriteString("Spekt", "Edit3", Edit3->text());
        SettingChanged("delay1");
        return true;
    };
    Edit4->OnValue = [this](double us) {
        const double applied = device_.SetSpektSampleTime(us);
        Delay2 = applied / UsPerSecond;
        Edit4->setText(MicrosecondsText(applied));
        // Delay2 is stored in the kind's section, whereas delay1 goes to the shared Spekt section.
        if (UserIni)
            UserIni->WriteString(Section(), "Edit4", Edit4->text());
        SettingChanged("delay2");
        return true;
    };
    // store is bound to Dz1 or Dz2, so each edit writes the value it owns.
    const auto zEdit = [this](TNumericEdit* edit, double& store, const char* key) {
        edit->OnValue = [this, edit, &store, key](double v) {
            // In a kind with a Ref edit, Edit5 edits the constant-height set point instead of dz1;
            // no reach check or quantising applies to it.
            if (SpektVisibleEdits(SpektModeName) & SpektEditRef && edit == Edit5) {
                FeedbackSetOf(ConstantHeightMode).Setpoint = static_cast<float>(v);
                // The run ends before the loop gets the new set point.
                SettingChanged("Ref");
                device_.UpdateFeedback();
                edit->setText(Number5(v));
                return true;
            }
            // A refused value leaves store unchanged and returns false.
            if (!ReachableAtEnter(edit, v))
                return false;
            // store keeps the quantised value, which is what the ramp and CurrentSettings use.
            store = device_.QuantizeZ(v);
            edit->setText(GridText(store, ChannelTable[SlotZ]));
            if (UserIni)
                UserIni->WriteString(Section(), key, edit->text());
            // Edit5 reports under its current label, "dz" or "dz1".
            SettingChanged(edit == Edit6 ? QString("dz2") : Edit5Label->text());
            // Tinted after the edit is done, using the quantised value.
            QTimer::singleShot(0, edit, [this, edit, v = store] { MarkNegative(edit, v); });
            return true;
        };
    };
    zEdit(Edit5, Dz1, "Edit5");
    zEdit(Edit6, Dz2, "Edit6");
    const auto biasEdit = [this](TNumericEdit* edit, double& store, const char* key) {
        edit->OnValue = [this, edit, &store, key](double v) {
            if (!ReachableAtEnter(edit, v))
                return false;
            store = device_.QuantizeBias(v);
            // Bias is matched to its grid with the output offset included.
            edit->setText(GridText(store, ChannelTable[SlotBias], true));
            if (UserIni)
                UserIni->WriteString(Section(), key, edit->text());
            SettingChanged(edit == Edit8 ? "U1" : "U2");
            return true;
        };
        // Esc reloads the key and applies it.
        edit->OnRestore = [this, edit, key] {
            LoadKindEdit(edit, key);
            ApplyLoadedEdit(edit);
        };
    };
    biasEdit(Edit8, U1, "Edit8");
    biasEdit(Edit7, U2, "Edit7");
    // In a Ref kind, Esc shows the current set point again; otherwise it reloads the key without
    // applying it, unlike the bias edits.
    Edit5->OnRestore = [this] {
        if (SpektVisibleEdits(SpektModeName) & SpektEditRef)
            Edit5->setText(Number5(FeedbackSetOf(ConstantHeightMode).Setpoint));
        else
            LoadKindEdit(Edit5, "Edit5");
    };
    Edit6->OnRestore = [this] { LoadKindEdit(Edit6, "Edit6"); };
    Edit4->OnRestore = [this] { LoadKindEdit(Edit4, "Edit4"); };

    auto* channels = new QGridLayout;
    const char* plotNames[4] = {"SpeedButton1", "SpeedButton2", "SpeedButton3", "SpeedButton5"};
    for (int c = 0; c < 4; ++c) {
        auto* box = new QComboBox(this);
        box->setObjectName(QString("ComboBox%1").arg(c + 2));
        // activated fires on the operator's choice; SetupChannels calls ComboBox2Change itself for
        // its own changes.
        connect(box, &QComboBox::activated, this, [this, c] { ComboBox2Change(c); });
        auto* plot = new QToolButton(this);
        plot->setObjectName(plotNames[c]);
        plot->setText(QString("ch %1").arg(c + 1));
        plot->setCheckable(true);
        // Disabled until a measurement exists; EnablePlotButtons decides.
        plot->setEnabled(false);
        // The tag is the data column to plot: channel c is column c + 3.
        connect(plot, &QToolButton::clicked, this, [this, c] { DisplayDataClick(c + 3); });
        // Fewer channels hide the others' selectors, not their room.
        KeepPlaceWhenHidden(box);
        KeepPlaceWhenHidden(plot);
        // Two channels per row, each box followed by its plot button.
        channels->addWidget(box, c / 2, (c % 2) * 2);
        channels->addWidget(plot, c / 2, (c % 2) * 2 + 1);
        ChannelBoxes[c] = box;
        PlotButtons[c] = plot;
    }
    top->addLayout(channels);

    Image1 = new TSimpleChart(this);
    Image1->setObjectName("Image1");
    Image1->setFixedSize(PlotSize, PlotSize);
    top->addWidget(Image1);

    auto* runRow = new QHBoxLayout;
    ScanButton = new QToolButton(this);
    ScanButton->setObjectName("ScanButton");
    ScanButton->setText("acquire spectra");
    ScanButton->setCheckable(true);
    connect(ScanButton, &QToolButton::clicked, this, [this] { DoButtonClick(); });
    RepeatButton = new QToolButton(this);
    RepeatButton->setObjectName("RepeatButton");
    RepeatButton->setText("continue acquire");
    RepeatButton->setCheckable(true);
    CancelButton1 = new QPushButton("Stop", this);
    CancelButton1->setObjectName("CancelButton1");
    connect(CancelButton1, &QPushButton::clicked, this, [this] { CancelButton1Click(); });
    runRow->addWidget(ScanButton);
    runRow->addWidget(RepeatButton);
    runRow->addWidget(CancelButton1);
    runRow->addStretch();
    top->addLayout(runRow);
    StatusBar = new TElidedLabel(this); // a long text must not widen the window
    StatusBar->setObjectName("StatusBar");
    top->addWidget(StatusBar);
    BuildSaveControls();
}

QString TSpektForm::Section() const
{
    // The kind's name is its INI section, so switching kinds switches every per-kind key.
    return SpektModeName;
}

int32_t TSpektForm::KindBits() const
{
    // A "Kind" entry in the section overrides the table's value for the kind.
    const int32_t table = SpektKindValue(Section());
    return UserIni ? UserIni->ReadInteger(Section(), "Kind", table) : table;
}

int TSpektForm::Points() const
{
    // The stored point count passes through SpektClampPoints before use.
    const int n = UserIni ? UserIni->ReadInteger(Section(), "DataPoints", SpektDefaultPoints) : SpektDefaultPoints;
    return SpektClampPoints(n);
}

// ---- lifecycle ------------------------------------------------------------------------------

void TSpektForm::FormCreate()
{
    // Channel columns point at slot 0 until FillChannelLists maps them to the chosen slots.
    ColumnScales = {&TimeScale,       &ChannelTable[SlotZ], &ChannelTable[SlotBias], &ChannelTable[0],
                    &ChannelTable[0], &ChannelTable[0],     &ChannelTable[0],        &FrequencyScale};
    if (UserIni) {
        move(UserIni->ReadInteger("Spekt", "FormPosLeft", 10), UserIni->ReadInteger("Spekt", "FormPosTop", 10));
        // X, Y and delay1 come from the shared Spekt section, not the kind's.
        Edit1->setText(UserIni->ReadString("Spekt", "Edit1", "0"));
        Edit2->setText(UserIni->ReadString("Spekt", "Edit2", "0"));
        Edit3->setText(UserIni->ReadString("Spekt", "Edit3", "0"));
    }
    // Both coordinates are parsed before either Enter: the X handler sends the stored PointY,
    // which would otherwise still be 0.
    double v = 0.0;
    if (ParseNumber(Edit1->text(), v))
        PointX = static_cast<float>(v);
    if (ParseNumber(Edit2->text(), v))
        PointY = static_cast<float>(v);
    // Enter sends each loaded value to the device and rewrites it quantised.
    Edit1->PressKey(EditKey::Enter);
    Edit2->PressKey(EditKey::Enter);
    Edit3->PressKey(EditKey::Enter);
    if (SetMainButton)
        SetMainButton(false);
    FillChannelLists();
    // The kind list depends on the main INI's MassSpec switch.
    const bool massSpec = MainIni && MainIni->ReadBool("Spekt", "MassSpec", false);
    ComboBox1->clear();
    ComboBox1->addItems(SpektKindNames(massSpec));
    const int index = UserIni ? UserIni->ReadInteger("Spekt", "ItemIndex", 0) : 0;
    // The stored index is clamped to the list.
    ComboBox1->setCurrentIndex(std::clamp(index, 0, ComboBox1->count() - 1));
    // Called explicitly because setCurrentIndex does not emit textActivated.
    ComboBox1Change();
    // From here on SetupChannels writes the kind's "Kind" key too.
    started_ = true;
    // Written now, not only at the next select: a script that starts the
    // spectroscopy first must not send Kind 0.
    if (UserIni)
        UserIni->WriteInteger(Section(), "Kind", SpektKindValue(Section()));
    // The window opens only if the Main section's SpectButton says so.
    setVisible(UserIni && UserIni->ReadBool("Main", "SpectButton", false));
}

void TSpektForm::FormDestroy()
{
    // Cancelling stops the device and restores Ki before the window goes.
    if (measuring_)
        CancelButton1Click();
    if (UserIni) {
        UserIni->WriteInteger("Spekt", "FormPosTop", y());
        UserIni->WriteInteger("Spekt", "FormPosLeft", x());
    }
}

void TSpektForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (SetMainButton)
        SetMainButton(true);
    // Every show rebuilds the channel lists and reapplies the kind's channel setup.
    FillChannelLists();
    SetupChannels();
}

void TSpektForm::closeEvent(QCloseEvent* event)
{
    // Records visibility at close; the main button is released after the base class has handled
    // the close.
    if (UserIni)
        UserIni->WriteBool("Spect", "Visible", isVisible());
    QWidget::closeEvent(event);
    if (SetMainButton)
        SetMainButton(false);
}

void TSpektForm::keyPressEvent(QKeyEvent* event)
{
    // Escape beeps during a run instead of closing the window.
    if (event->key() == Qt::Key_Escape) {
        if (ScanButton->isChecked())
            Beep();
        else
            close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- kinds and settings -------------------------------------------------------------------

void TSpektForm::ComboBox1Change()
{
    const QString text = ComboBox1->currentText();
    // Exact matches only: a typed name that is not in the list turns red and selects nothing.
    const bool known = ComboBox1->findText(text, Qt::MatchExactly) >= 0;
    QPalette p = ComboBox1->palette();
    p.setColor(QPalette::Base, known ? Qt::white : Qt::red);
    ComboBox1->setPalette(p);
    ComboBox1->lineEdit()->setPalette(p);
    if (known)
        SelectKind(text);
}

void TSpektForm::LoadKindEdit(TNumericEdit* edit, const QString& key)
{
    // Loads without applying; ApplyLoadedEdit sends the value with Enter.
    edit->setText(UserIni ? UserIni->ReadString(Section(), key, "0") : "0");
}

void TSpektForm::ApplyLoadedEdit(TNumericEdit* edit)
{
    edit->PressKey(EditKey::Enter);
}

void TSpektForm::MarkNegative(TNumericEdit* edit, double value)
{
    // Only an edit coloured White is tinted, so other colour states stay as they are.
    if (value < 0.0 && edit->Color() == EditColor::White) {
        QPalette p = edit->palette();
        p.setColor(QPalette::Base, Qt::yellow);
        edit->setPalette(p);
    }
}

void TSpektForm::ShowEdit(TNumericEdit* edit, bool visible)
{
    // Finds the edit's index and shows or hides its label and unit with it.
    for (int i = 0; i < 8; ++i) {
        if (edits_[i] != edit)
            continue;
        edit->setVisible(visible);
        editLabels_[i]->setVisible(visible);
        unitLabels_[i]->setVisible(visible);
    }
}

void TSpektForm::SelectKind(const QString& name)
{
    // selecting_ also mutes SettingChanged while the edits below are applied, so the kind is
    // reported once at the end.
    if (selecting_)
        return; // a selection is already being made
    selecting_ = true;
    // SpektModeName is what Section returns, so every read and write below uses the new kind's
    // section.
    SpektModeName = name;
    if (UserIni) {
        UserIni->WriteInteger("Spekt", "ItemIndex", ComboBox1->findText(name, Qt::MatchExactly));
        UserIni->WriteString("Spekt", "ItemString", "\"" + name + "\"");
    }
    unitLabels_[0]->setText(ChannelTable[SlotX].UnitName);
    unitLabels_[1]->setText(ChannelTable[SlotY].UnitName);
    // Every unit column is as wide as the widest unit any kind shows there,
    // so the edits right of it stay whichever kind is made current.
    int unitWidth = 0;
    for (const QString& unit :
         {ChannelTable[SlotX].UnitName, ChannelTable[SlotY].UnitName, QString("µs"), ChannelTable[SlotZ].UnitName,
          ChannelTable[SlotBias].UnitName, ChannelTable[FirstAdcSlotForRef].UnitName})
        unitWidth = std::max(unitWidth, unitLabels_[0]->fontMetrics().horizontalAdvance(unit));
    for (QLabel* unit : unitLabels_)
        unit->setMinimumWidth(unitWidth);
    // Edit4 is always shown and per kind, so it is loaded and applied first.
    LoadKindEdit(Edit4, "Edit4");
    ApplyLoadedEdit(Edit4);

    // Every z and bias edit starts hidden and at 0 with its store 0, so a hidden edit contributes
    // 0 to the ramp and to the reach checks.
    for (TNumericEdit* e : {Edit5, Edit6, Edit7, Edit8}) {
        ShowEdit(e, false);
        e->setText("0");
    }
    U1 = U2 = Dz1 = Dz2 = 0.0;
    const unsigned shown = SpektVisibleEdits(name);
    const QString zUnit = ChannelTable[SlotZ].UnitName;
    const QString biasUnit = ChannelTable[SlotBias].UnitName;
    // Edit5 reads "dz" when the kind shows a single dz, else "dz1".
    if (shown & (SpektEditDz1 | SpektEditDz)) {
        Edit5Label->setText(shown & SpektEditDz ? "dz" : "dz1");
        Edit5Label->setToolTip(HintDz);
    }
    // Each shown edit is loaded from the kind's section and applied as Enter.
    const struct {
        unsigned Flags;
        int Number;
        const QString& Unit;
    } loaded[] = {{SpektEditDz1 | SpektEditDz, 5, zUnit},
                  {SpektEditDz2, 6, zUnit},
                  {SpektEditU1, 8, biasUnit},
                  {SpektEditU2, 7, biasUnit}};
    // Each shown edit gets its unit, becomes visible, and is loaded and applied. Example: a kind
    // that shows only SpektEditU1 applies Edit8 alone, setting U1.
    for (const auto& e : loaded) {
        if (!(shown & e.Flags))
            continue;
        auto* edit = static_cast<TNumericEdit*>(edits_[e.Number - 1]);
        unitLabels_[e.Number - 1]->setText(e.Unit);
        ShowEdit(edit, true);
        LoadKindEdit(edit, QString("Edit%1").arg(e.Number));
        ApplyLoadedEdit(edit);
    }
    // In a Ref kind Edit5 shows the set point and is only marked accepted, not entered, so nothing
    // is sent to the feedback loop.
    if (shown & SpektEditRef) {
        Edit5Label->setText("Ref");
        Edit5Label->setToolTip("");
        unitLabels_[4]->setText(ChannelTable[FirstAdcSlotForRef].UnitName);
        ShowEdit(Edit5, true);
        Edit5->setText(Number5(FeedbackSetOf(ConstantHeightMode).Setpoint));
        Edit5->MarkAccepted();
    }
    // Selecting z-noise forces Leadinout Off and Cycle 0.5 in its section, which Shape then reads.
    if (name == SpektZNoiseName && UserIni) {
        UserIni->WriteString(name, "Leadinout", "Off");
        UserIni->WriteFloat(name, "Cycle", 0.5);
    }
    // Runs with selecting_ still set, so the channel changes do not each report.
    SetupChannels();
    selecting_ = false;
    SettingChanged("kind");
    // The new kind's excitation preview is drawn at once.
    Button1Click();
}

void TSpektForm::FillChannelLists()
{
    // Each box keeps its index when it is still in range after the list is rebuilt.
    ChannelList = SpektChannelList();
    for (QComboBox* box : ChannelBoxes) {
        const int keep = box->currentIndex();
        box->clear();
        for (const TSpektChannelEntry& e : ChannelList)
            box->addItem(e.Text);
        // An index outside the new list leaves whatever the refill selected.
        if (keep >= 0 && keep < box->count())
            box->setCurrentIndex(keep);
    }
    ColumnScales[0] = &TimeScale;
    ColumnScales[1] = &ChannelTable[SlotZ];
    ColumnScales[2] = &ChannelTable[SlotBias];
    ColumnScales[7] = &FrequencyScale;
    for (int c = 0; c < 4; ++c)
        ColumnScales[3 + c] = &ChannelTable[ChannelSlots[c]];
}

int TSpektForm::CurrentCountCh() const
{
    // Without an INI one channel is used; otherwise the count is held to 1..4.
    return UserIni ? std::clamp(UserIni->ReadInteger(Section(), "CountCh", 1), 1, 4) : 1;
}

void TSpektForm::SetupChannels()
{
    if (UserIni == nullptr)
        return;
    // The setup count and entries come from the kind's section, checked against the current
    // channel list.
    const TSpektChannelSetup setup = ReadSpektChannelSetup(*UserIni, Section(), int(ChannelList.size()));
    // The channels are reported together, once all are set.
    const bool selecting = selecting_;
    selecting_ = true;
    for (int c = 0; c < 4; ++c) {
        const bool used = c < setup.Count;
        // Channel 1's selector always stays visible.
        if (c > 0) {
            ChannelBoxes[c]->setVisible(used);
            PlotButtons[c]->setVisible(used);
        }
        // Unused channels and negative entries fall back to slot 0 and its scale.
        if (used && setup.Entry[c] >= 0) {
            ChannelBoxes[c]->setCurrentIndex(setup.Entry[c]);
            ComboBox2Change(c);
        } else {
            ChannelSlots[c] = 0;
            ColumnScales[3 + c] = &ChannelTable[0];
        }
    }
    // The y view goes back to column 3, the first channel.
    UserIni->WriteInteger(Section(), "ViewY0", 3);
    // Only after FormCreate has finished does a kind's setup rewrite its "Kind" key.
    if (started_)
        UserIni->WriteInteger(Section(), "Kind", SpektKindValue(Section()));
    selecting_ = selecting;
    SettingChanged("the channels");
    // KindMadeCurrent, when set, is called after every channel setup.
    if (KindMadeCurrent)
        KindMadeCurrent();
}

void TSpektForm::ComboBox2Change(int channel)
{
    // A box with entries but no selection takes its first entry.
    QComboBox* box = ChannelBoxes[channel];
    if (box->currentIndex() < 0 && box->count() > 0)
        box->setCurrentIndex(0);
    const int entry = box->currentIndex();
    if (entry < 0 || entry >= int(ChannelList.size()))
        return;
    // The list entry maps to a ChannelTable slot; that slot's scale becomes the column's scale and
    // is sent to the device.
    const int slot = ChannelList[entry].Slot;
    ChannelSlots[channel] = slot;
    ColumnScales[3 + channel] = &ChannelTable[slot];
    device_.SetSpektChannel(channel, ChannelTable[slot]);
    if (UserIni)
        UserIni->WriteInteger(Section(), QString("Channel%1").arg(channel), entry);
    SettingChanged(QString("channel %1").arg(channel + 1));
    EnablePlotButtons();
}

void TSpektForm::EnablePlotButtons()
{
    // The buttons show the measurement's columns, whatever the boxes now say.
    for (int c = 0; c < 4; ++c)
        PlotButtons[c]->setEnabled(measured_.Valid && c < measured_.CountCh);
    // Save, Save As and Copy need a measurement; a preview alone gives them nothing to write.
    for (QWidget* w : std::initializer_list<QWidget*>{SaveButton, SaveAsButton, ButtonCopy})
        w->setEnabled(measured_.Valid);
}

void TSpektForm::SetPoint(double x, double y)
{
    // Every digit of the point: the edits quantise it to the outputs.
    Edit1->Apply(QString::number(x, 'g', 17));
    Edit2->Apply(QString::number(y, 'g', 17));
}

void TSpektForm::LinkNavigatorPoint(bool linked, double x, double y)
{
    // The linked point is part of CurrentSettings, so linking, unlinking or moving it during a run
    // ends the run through SettingChanged.
    navigatorLinked_ = linked;
    navigatorX_ = x;
    navigatorY_ = y;
    if (linked) {
        SetPoint(x, y);
        // Enabled only outside fast mode; unlinking leaves the enabled state alone.
        ScanButton->setEnabled(!fastMode_);
        ScanButton->setToolTip("Acquire Spectra");
    } else {
        ScanButton->setToolTip("No Points defined");
        Edit1->setText("Current Pos.");
        Edit2->setText("Current Pos.");
    }
    SettingChanged("the point");
}

void TSpektForm::SetFastMode(bool on)
{
    // Fast mode disables acquisition and closes the window.
    fastMode_ = on;
    ScanButton->setEnabled(!on);
    if (on)
        close();
}

// ---- excitation ---------------------------------------------------------------------------

TExcitationShape TSpektForm::Shape() const
{
    TExcitationShape shape;
    // Points and the step time come from the form; the rest needs the INI.
    shape.Points = Points();
    shape.Dt = Delay2;
    if (UserIni == nullptr)
        return shape;
    const QString section = Section();
    // Cycle and lead-in/out are read from the kind's section, as is each of the four colours,
    // which defaults to SpektDefaultColors.
    shape.Cycle = UserIni->ReadFloat(section, "Cycle", 1.0);
    shape.LeadInOut = UserIni->ReadString(section, "Leadinout", "On") == "On";
    for (int i = 0; i < 4; ++i)
        shape.Colors[i] =
            static_cast<uint32_t>(UserIni->ReadInteger(section, QString("Color%1").arg(i), int(SpektDefaultColors[i])));
    return shape;
}

bool TSpektForm::PrepareExcitation()
{
    return PrepareExcitationInto(*preview_);
}

bool TSpektForm::PrepareExcitationInto(TSpektData& table)
{
    const TExcitationShape shape = Shape();
    // A negative cycle means the ramp is read from the kind's BiasCycleName file instead of being
    // built.
    if (shape.Cycle < 0.0) {
        const QString file = UserIni ? UserIni->ReadString(Section(), "BiasCycleName", "./default.dat") : QString();
        if (LoadRampFileInto(file, table) == 0) {
            ShowMessage(MsgKind::Information, SpektNoRampMessage);
            return false;
        }
        return true;
    }
    TExcitationParams params;
    params.U1 = U1;
    params.U2 = U2;
    params.Dz1 = Dz1;
    params.Dz2 = Dz2;
    // B0 is the bias of the feedback set for the current feedback mode.
    params.B0 = FeedbackSetOf(MicroscopeState.FeedbackMode.load()).Bias;
    const int32_t kind = KindBits();
    qvt::PrepareExcitation(table, Section(), kind, shape, params, Random,
                           [](const QString& text) { ShowMessage(MsgKind::Information, text); });
    return true;
}

int TSpektForm::LoadRampFile(const QString& name)
{
    return LoadRampFileInto(name, *preview_);
}

int TSpektForm::LoadRampFileInto(const QString& name, TSpektData& table)
{
    // An empty name or a file that cannot be opened yields 0 rows.
    if (name.isEmpty())
        return 0;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    QStringList lines;
    QTextStream in(&file);
    // Reading stops once SpektMaxPoints + 1 lines are in.
    while (!in.atEnd() && lines.size() <= SpektMaxPoints)
        lines << in.readLine();
    const TRampFile read = ParseRampFile(lines, table);
    if (!read.Error.isEmpty())
        ShowMessage(MsgKind::Error, RampFileErrorMessage(name, read.ErrorLine));
    else if (read.Cut)
        ShowMessage(MsgKind::Information, SpektMismatchMessage);
    // With no rows read, the point count stays as it was.
    if (read.Rows < 1)
        return 0;
    // The point count follows the file, so Points() matches the loaded ramp.
    if (UserIni)
        UserIni->WriteInteger(Section(), "DataPoints", read.Rows);
    const uint32_t color = UserIni ? uint32_t(UserIni->ReadInteger("SpektOpt", "Color1", 0)) : 0u;
    for (int i = 0; i < read.Rows; ++i) {
        table.Color[i] = color;
        // Time axis in seconds: row i is at i × Delay2.
        table.Col[TSpektData::Time][i] = i * Delay2;
    }
    // No lead-in or lead-out: the whole file counts as the curve.
    table.LeadInEnd = 0;
    table.LeadOutStart = read.Rows - 1;
    return read.Rows;
}

void TSpektForm::Button1Click()
{
    // DisplayData reads its axes from the INI, so the view keys are set for the preview and
    // restored afterwards.
    if (UserIni == nullptr)
        return;
    const QString section = Section();
    const int viewX = UserIni->ReadInteger(section, "ViewX", 0);
    const int viewY = UserIni->ReadInteger(section, "ViewY0", 3);
    const int32_t kind = KindBits();
    // A bias-excited kind previews the bias column (2), any other the dz column (1), against time.
    UserIni->WriteInteger(section, "ViewY0", (uint32_t(kind) & SpektBitBiasExcited) ? 2 : 1);
    UserIni->WriteInteger(section, "ViewX", 0);
    bool ok = true;
    // Only a positive cycle builds the ramp; a cycle of 0 or below loads it from the file.
    if (Shape().Cycle > 0.0) {
        ok = PrepareExcitation();
    } else if (LoadRampFileInto(UserIni->ReadString(section, "BiasCycleName", "./default.dat"), *preview_) == 0) {
        ShowMessage(MsgKind::Information, SpektNoRampMessage);
        ok = false;
    }
    if (ok)
        DisplayData(TSpektSender::Preview);
    // The operator's own view is put back whether or not the preview was drawn.
    UserIni->WriteInteger(section, "ViewX", viewX);
    UserIni->WriteInteger(section, "ViewY0", viewY);
}

// ---- run ----------------------------------------------------------------------------------

void TSpektForm::DoButtonClick(bool fromScript)
{
    // A script's call toggles the button as a click would, then follows the same path.
    if (fromScript)
        ScanButton->setChecked(!ScanButton->isChecked());
    if (!ScanButton->isChecked()) {
        // Released by the operator: stop at once, keep what was averaged.
        device_.StopSpektroscopy();
        RestoreKi();
        EndRun();
        return;
    }
    // A further press while a run is going on changes nothing.
    if (measuring_)
        return;
    // The fast scan holds the controller: a script's press is refused as
    // the disabled button refuses the operator's.
    if (fastMode_) {
        ScanButton->setChecked(false);
        return;
    }
    // The run builds and averages in a table of its own: until its first
    // curve is in, the last measurement stays what Save and Copy write.
    *run_ = TSpektData{};
    // Either failure unchecks the button without starting.
    if (!PrepareExcitationInto(*run_) || !RampReachable(*run_)) {
        ScanButton->setChecked(false);
        return;
    }
    // The first curve is folded as average number 1.
    AverageCount = 1;
    // The count of curves is the run's own: a new one applies from the next run.
    counter_.Start(UserIni ? UserIni->ReadInteger(Section(), "CountAverage", 1) : 1);
    runInfo_.Valid = true;
    runInfo_.Settings = CurrentSettings();
    runInfo_.Points = runInfo_.Settings.Points;
    runInfo_.CountCh = runInfo_.Settings.CountCh;
    runInfo_.ZNoise = Section() == SpektZNoiseName;
    // The scales are copied, so changing a channel later does not alter how this run's data are
    // scaled.
    for (size_t c = 0; c < ColumnScales.size(); ++c) {
        runInfo_.Scales[c] = ColumnScales[c] ? *ColumnScales[c] : TIOScale();
        // Columns with no output, such as time and frequency, keep slot −1.
        runInfo_.Slots[c] = -1;
    }
    runInfo_.Slots[TSpektData::Dz] = SlotZ;
    runInfo_.Slots[TSpektData::Bias] = SlotBias;
    for (int c = 0; c < 4; ++c)
        runInfo_.Slots[TSpektData::Ch0 + c] = ChannelSlots[c];
    // The device gets the run table's bias and dz columns with the point count and kind bits.
    device_.LoadSpektRamp(run_->Col[TSpektData::Bias].data(), run_->Col[TSpektData::Dz].data(), runInfo_.Points,
                          runInfo_.Settings.KindBits);
    measuring_ = true;
    StartCurve();
}

bool TSpektForm::RampReachable(const TSpektData& table)
{
    // Only the first Points() rows are checked, which is what the run sends.
    const int n = Points();
    std::vector<double> z(table.Col[TSpektData::Dz].begin(), table.Col[TSpektData::Dz].begin() + n);
    std::vector<double> bias(table.Col[TSpektData::Bias].begin(), table.Col[TSpektData::Bias].begin() + n);
    if (Section() == SpektZNoiseName) {
        // Every curve draws new noise within ±dz/2: the bounds, not this draw, must fit.
        z.insert(z.end(), {Dz1 / 2.0, -Dz1 / 2.0});
        // Each added z bound pairs with the first bias value, or 0 for an empty table, so both
        // vectors keep the same length. Example: Dz1 4 adds z 2 and −2.
        bias.insert(bias.end(), 2, bias.empty() ? 0.0 : bias.front());
    }
    // One call checks every row; a red edit only says which value fails.
    const TSpektReach reach = device_.SpektReach(bias.data(), z.data(), int(z.size()));
    if (reach.ZInRange && reach.BiasInRange)
        return true;
    // Red: the edits whose value the outputs cannot take (a hidden edit holds 0).
    const unsigned shown = SpektVisibleEdits(Section());
    if (!reach.ZInRange) {
        const bool noise = Section() == SpektZNoiseName;
        const bool dz1Out =
            noise ? !reach.DzReachable(Dz1 / 2.0) || !reach.DzReachable(-Dz1 / 2.0) : !reach.DzReachable(Dz1);
        // For z-noise, dz1 fails when either half-bound is out of reach.
        if ((shown & (SpektEditDz1 | SpektEditDz)) && dz1Out)
            Edit5->MarkRefused();
        if ((shown & SpektEditDz2) && !reach.DzReachable(Dz2))
            Edit6->MarkRefused();
    }
    if (!reach.BiasInRange) {
        if ((shown & SpektEditU1) && !reach.BiasReachable(U1))
            Edit8->MarkRefused();
        if ((shown & SpektEditU2) && !reach.BiasReachable(U2))
            Edit7->MarkRefused();
    }
    ShowMessage(MsgKind::Error,
                SpektReachMessage(reach, ChannelTable[SlotZ].UnitName, ChannelTable[SlotBias].UnitName));
    return false;
}

bool TSpektForm::ReachableAtEnter(TNumericEdit* edit, double value)
{
    // A single-row check at bias U1 and z 0 gives the ranges a typed value is tested against.
    const double bias = U1;
    const double z = 0.0;
    const TSpektReach reach = device_.SpektReach(&bias, &z, 1);
    const bool isBias = edit == Edit7 || edit == Edit8;
    // z-noise draws within ±dz/2 of the start.
    const bool noise = !isBias && Section() == SpektZNoiseName;
    // Example: in z-noise a dz of 4 needs both +2 and −2 in reach; elsewhere 4 itself must be in
    // reach.
    const bool reachable = isBias  ? reach.BiasReachable(value)
                           : noise ? reach.DzReachable(value / 2.0) && reach.DzReachable(-value / 2.0)
                                   : reach.DzReachable(value);
    if (reachable)
        return true;
    // The message names only the output of the edit just entered.
    TSpektReach told = reach;
    (isBias ? told.BiasInRange : told.ZInRange) = false;
    ShowMessage(MsgKind::Error, SpektReachMessage(told, ChannelTable[SlotZ].UnitName, ChannelTable[SlotBias].UnitName));
    return false;
}

void TSpektForm::StartCurve()
{
    // A curve scheduled before the run ended does nothing.
    if (!measuring_)
        return;
    // A change the window was not told of (a script, another window) is
    // caught here, before the controller would measure with it.
    if (CurrentSettings() != runInfo_.Settings) {
        EndRunChanged("a setting");
        return;
    }
    BusyCursor(true);
    double x = 0.0, y = 0.0;
    // Linked: the navigator point, shown in the title. Unlinked: the tip's current position.
    if (navigatorLinked_) {
        x = navigatorX_;
        y = navigatorY_;
        setWindowTitle(QString("Spectroscopy on [%1,%2]").arg(Number5(x), Number5(y)));
    } else {
        setWindowTitle("Spectroscopy here");
        if (DeviceWorkers != nullptr)
            DeviceWorkers->GetTipPosition(x, y);
    }
    device_.SetSpektPosition(x, y);
    PointX = static_cast<float>(x);
    PointY = static_cast<float>(y);
    lastX_ = x;
    lastY_ = y;
    Edit1->setText(GridText(x, ChannelTable[SlotX]));
    Edit2->setText(GridText(y, ChannelTable[SlotY]));

    // Ki is saved before every curve; kiSaved_ lets RestoreKi put it back exactly once.
    savedKiMode_ = MicroscopeState.FeedbackMode.load();
    savedKi_ = FeedbackSetOf(savedKiMode_).Ki;
    kiSaved_ = true;
    // The mass-spec kind runs each curve with Ki set to 0.
    if (Section() == SpektMassSpecName) {
        FeedbackSetOf(savedKiMode_).Ki = 0.0f;
        device_.UpdateFeedback();
    }
    // The controller starts the curve; CurveReady follows through spektDataReady.
    device_.StartSpektroscopy();
    // The tracking timer runs until the curve arrives or the run ends.
    trackTimer_->start();
}

void TSpektForm::RestoreKi()
{
    if (!kiSaved_)
        return;
    kiSaved_ = false;
    FeedbackSetOf(savedKiMode_).Ki = savedKi_;
    device_.UpdateFeedback();
}

void TSpektForm::CurveReady(int points)
{
    if (!measuring_)
        return; // a run of the script or another window
    // From here the point is no longer resent.
    trackTimer_->stop();
    TSpektRun run;
    run.Slots = &device_.SpektSlots;
    run.Returned = device_.SpektReturned;
    run.Points = points;
    // AverageCount tells the fold which curve number this is.
    run.AverageCount = AverageCount.load();
    run.ZNoise = runInfo_.ZNoise;
    std::array<const TIOScale*, 8> scales{};
    for (size_t c = 0; c < scales.size(); ++c)
        scales[c] = &runInfo_.Scales[c];
    // The curve is folded with the run's snapshot scales, not the ones shown now.
    FoldSpektRun(run, scales, *run_);
    if (run.ZNoise) {
        // The spectrum's x axis: frequency of each output.
        const int n = std::max(points, 1);
        const double dt = runInfo_.Settings.Delay2;
        for (int k = 0; k < points; ++k)
            run_->Col[TSpektData::Frequency][k] = dt > 0.0 ? k / (2.0 * n * dt) : 0.0;
    }
    // A finished curve: it becomes the measurement, with the settings it was taken with.
    SpektData = *run_;
    measured_ = runInfo_;
    // The message comes before RestoreKi, so Ki stays 0 at least until ShowMessage returns.
    if (Section() == SpektMassSpecName)
        ShowMessage(MsgKind::Information, "System is waiting.\rPress OK to release.");
    RestoreKi();
    // Read before Next advances the counter, so this curve is reported with its own number.
    const int count = counter_.Count();
    // A new noise table is sent only while the settings still match the run's.
    if (run.ZNoise && CurrentSettings() == runInfo_.Settings && PrepareExcitationInto(*noiseTable_)) {
        // A new noise table for every curve, built apart: the averaged
        // spectra in the point table must not be mixed with it.
        device_.LoadSpektRamp(noiseTable_->Col[TSpektData::Bias].data(), noiseTable_->Col[TSpektData::Dz].data(),
                              runInfo_.Points, runInfo_.Settings.KindBits);
    }
    EnablePlotButtons();
    // A target of 0 or below means endless averaging and is shown as "inf.".
    StatusBar->setText(QString("%1 / %2").arg(count).arg(counter_.Target() > 0 ? QString::number(counter_.Target())
                                                                               : QString("inf.")));
    DisplayData();
    BusyCursor(false);
    // Next decides from the repeat and scan buttons whether another curve follows.
    const bool more = counter_.Next(RepeatButton->isChecked(), ScanButton->isChecked());
    // The next fold uses the counter's new count.
    AverageCount = counter_.Count();
    emit curveDone(count);
    if (more) {
        // The next curve starts once this handler has unwound.
        QTimer::singleShot(0, this, [this] { StartCurve(); });
        return;
    }
    // The last curve of a run unchecks the button, ends the run and may save automatically.
    ScanButton->setChecked(false);
    EndRun();
    if (UserIni && UserIni->ReadBool("SpektOpt", "AutoSave", false) && SaveSpectrum)
        SaveSpectrum(UserIni->ReadString("SpektOpt", "SaveName", DefaultSaveName()));
}

void TSpektForm::EndRun()
{
    // runEnded is emitted only when a run was actually going on, so repeated calls signal once.
    const bool was = measuring_;
    measuring_ = false;
    trackTimer_->stop();
    BusyCursor(false);
    ShowTitle();
    if (was)
        emit runEnded();
}

void TSpektForm::BusyCursor(bool on)
{
    // busyCursor_ pairs each setOverrideCursor with one restoreOverrideCursor, since Qt stacks
    // override cursors.
    if (on == busyCursor_)
        return;
    busyCursor_ = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TSpektForm::CancelButton1Click()
{
    // Stop, restore Ki, release the button, end the run: the same steps as releasing the scan
    // button.
    device_.StopSpektroscopy();
    RestoreKi();
    ScanButton->setChecked(false);
    EndRun();
}

TSpektForm::TSettings TSpektForm::CurrentSettings() const
{
    // Everything a curve depends on; a run compares this snapshot with != before each curve and on
    // each change.
    TSettings s;
    s.Kind = Section();
    s.KindBits = KindBits();
    s.Points = Points();
    s.CountCh = CurrentCountCh();
    // Unused channels count as −1, so changing their boxes leaves a run going.
    for (int c = 0; c < 4; ++c)
        s.Slots[c] = c < s.CountCh ? ChannelSlots[c] : -1;
    s.Delay1 = Delay1;
    s.Delay2 = Delay2;
    s.U1 = U1;
    s.U2 = U2;
    s.Dz1 = Dz1;
    s.Dz2 = Dz2;
    // Ref counts only in kinds that show it, the ramp file only with a negative cycle, X and Y
    // only while linked.
    if (SpektVisibleEdits(s.Kind) & SpektEditRef)
        s.Ref = FeedbackSetOf(ConstantHeightMode).Setpoint;
    const TExcitationShape shape = Shape();
    s.Cycle = shape.Cycle;
    s.LeadInOut = shape.LeadInOut;
    if (shape.Cycle < 0.0 && UserIni)
        s.RampFile = UserIni->ReadString(s.Kind, "BiasCycleName", "./default.dat");
    s.Linked = navigatorLinked_;
    if (navigatorLinked_) {
        s.X = navigatorX_;
        s.Y = navigatorY_;
    }
    return s;
}

void TSpektForm::SettingChanged(const QString& what)
{
    // A kind being selected reports once, when all of it is in place.
    if (!measuring_ || selecting_ || CurrentSettings() == runInfo_.Settings)
        return;
    EndRunChanged(what);
}

void TSpektForm::EndRunChanged(const QString& what)
{
    // Cancel first, so the status text and the redraw describe the stopped state.
    CancelButton1Click();
    StatusBar->setText(RunEndedText(what, measured_.Valid));
    DisplayData();
}

// ---- display ------------------------------------------------------------------------------

void TSpektForm::ShowTitle()
{
    // The plot says what it shows: a preview is never taken for a curve.
    Image1->Title.Visible = true;
    // Measured curves are titled with the kind they were taken in, which may differ from the
    // current kind.
    Image1->Title.Text = shown_.Preview ? "Preview " + Section() + ": not measured"
                                        : "Measured " + measured_.Settings.Kind +
                                              (measuring_ ? QString(", run in progress") : QString());
    Image1->update();
}

void TSpektForm::DisplayDataClick(int tag)
{
    // The tag is the y column; the view is stored with the kind.
    if (UserIni)
        UserIni->WriteInteger(Section(), "ViewY0", tag);
    DisplayData();
}

const TSpektData& TSpektForm::ShownData(TSpektSender sender, int& points, std::array<TIOScale, 8>& scales) const
{
    // Measured data with the run's scales, unless a preview is asked for or nothing has been
    // measured yet.
    if (sender != TSpektSender::Preview && measured_.Valid) {
        points = measured_.Points;
        scales = measured_.Scales;
        return SpektData;
    }
    // A preview uses the current point count and the current scales.
    points = Points();
    for (size_t c = 0; c < scales.size(); ++c)
        scales[c] = ColumnScales[c] ? *ColumnScales[c] : TIOScale();
    return *preview_;
}

void TSpektForm::DisplayData(TSpektSender sender)
{
    const QString section = Section();
    // The width is read from the kind's section and is at least 1 pixel.
    const int width = std::max(1, UserIni ? int(Round(UserIni->ReadFloat(section, "LineWidth", 1.0))) : 1);
    // A Self redraw doubles the width and keeps the earlier series, drawing over them.
    const int w = sender == TSpektSender::Self ? 2 * width : width;
    const int xColumn = std::clamp(UserIni ? UserIni->ReadInteger(section, "ViewX", 0) : 0, 0, 7);
    const int yColumn = std::clamp(UserIni ? UserIni->ReadInteger(section, "ViewY0", 0) : 0, 0, 7);
    const bool vectors = UserIni && UserIni->ReadBool(section, "Vectors", false);
    // A preview always shows its lead-in and lead-out.
    const bool showLead =
        sender == TSpektSender::Preview || !UserIni || UserIni->ReadBool(section, "ShowLeadInOut", true);
    int points = 0;
    std::array<TIOScale, 8> scales;
    const TSpektData& data = ShownData(sender, points, scales);
    const TSpektPlot plot = MapSpektPlot(data, points, xColumn, yColumn, showLead);
    // Preview or measurement is told by which table ShownData returned.
    shown_.Preview = &data == preview_.get();
    shown_.Plot = plot;
    shown_.X = xColumn;
    shown_.Y = yColumn;
    ShowTitle();

    // Any other sender starts a fresh drawing.
    if (sender != TSpektSender::Self) {
        Image1->SeriesList.clear();
        series_.clear();
        // The fit line went with the old drawing: so does the fit.
        fit_ = TSpektFit{};
        fitLine_.reset();
        fitEnds_.reset();
        if (Label21 != nullptr)
            Label21->clear();
    }
    // One series per run of equal colour; a line segment takes its end point's colour.
    const auto& xs = data.Col[xColumn];
    const auto& ys = data.Col[yColumn];
    TChartSeries* current = nullptr;
    uint32_t currentColor = 0;
    // Example: colours A, A, B give one series for points 0 and 1; in vector mode the second
    // series starts at point 1, so the segment from 1 to 2 is drawn in B.
    for (int i = plot.First; i <= plot.Last; ++i) {
        if (current == nullptr || data.Color[i] != currentColor) {
            series_.push_back(std::make_unique<TChartSeries>());
            current = series_.back().get();
            currentColor = data.Color[i];
            current->Color = FromWindowsRgb(currentColor);
            current->Width = w;
            current->Style = vectors ? ssLine : ssPoint;
            // Points are drawn at half the width, at least 1 pixel.
            if (!vectors)
                current->Width = std::max(1, w / 2);
            if (vectors && i > plot.First)
                current->AddXY(xs[i - 1], ys[i - 1]);
            Image1->AddSeries(current);
        }
        current->AddXY(xs[i], ys[i]);
    }
    // A constant column puts every point on the left or top edge.
    Image1->XAxis.AutoScale = false;
    Image1->YAxis.AutoScale = false;
    Image1->XAxis.Min = plot.XMin;
    // A zero scale gets an axis span of 1 so the axis still has a range.
    Image1->XAxis.Max = plot.XScale != 0.0 ? plot.XMax : plot.XMin + 1.0;
    Image1->YAxis.Max = plot.YMax;
    Image1->YAxis.Min = plot.YScale != 0.0 ? plot.YMin : plot.YMax - 1.0;
    Image1->XAxis.Text = AxisText(scales[xColumn]);
    Image1->YAxis.Text = AxisText(scales[yColumn]);
    // The axis adds an SI prefix only when the unit has none of its own.
    Image1->XAxis.SIPrefix = !UnitHasPrefix(scales[xColumn].UnitName);
    Image1->YAxis.SIPrefix = !UnitHasPrefix(scales[yColumn].UnitName);
    Image1->update();
    // The checked button follows the y column: column c + 3 checks channel c.
    for (int c = 0; c < 4; ++c)
        PlotButtons[c]->setChecked(c + 3 == yColumn);
}

} // namespace qvt
