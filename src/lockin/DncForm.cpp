/*
 * Sweeps the lock-in's drive frequency over a range, or records a thermal-noise spectrum, and
 * draws the curves into a 256 × 256 image with a marker strip above it. The user then picks the
 * operating frequency and the feedback set-point from that image with the mouse. A press of the
 * scan button runs ScanButtonClick, then AcquireAndShow, then BeginAcquisition, which builds an
 * Acquisition (a mode guard plus the sweep) and starts a zero-interval timer. AcquisitionTick then
 * takes points in time-limited slices until FinishAcquisition tears the run down, draws, fits and
 * saves. AfterAcquireAndShow repeats the run for repeat or auto tune and for queued runs, then
 * emits acquisitionEnded. Settings live in the "dnc" section of MainIni, in options_ and in the
 * global LockInState and MicroscopeState. Any change that reaches the lock-in during a run first
 * ends the run through EndRunFor, and a size change waits for the run's end.
 */
#include "lockin/DncForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/DriveScales.h"
#include "device/InOutForm.h"
#include "lockin/DncExport.h"
#include "lockin/LockInOptions.h"
#include "platform/CheckedWrite.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBoxes.h"
#include "scan/DeviceWorkers.h"
#include "widgets/NumericEdit.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qvt {

// The one open window, set by the constructor; the destructor clears it only while it still points
// at that window.
TdncForm* dncForm = nullptr;

namespace {

// Status notes of a setting that waits for the sweep to come or to end.
const QString NextSweepNote = QStringLiteral(": from the next sweep");
// FinishAcquisition compares the status text with this note exactly, so the note is cleared only
// while nothing else has replaced it.
const QString UseAtEndNote = QStringLiteral("use frequency: when the sweep ends");

// The acquisition button's pictures: a resonance peak ("TUNEICON"), with an
// "A" beside it for auto tune ("AUTOTUNEICON"); drawn, so no image files.
QIcon TuneGlyph(bool autoTune)
{
    // A 32 × 32 transparent pixmap: two cubic curves meet at the top point (16, 4) to form the
    // peak, and the red "A" sits in the top right 14 × 14 square.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 0, 160), 2));
    QPainterPath peak;
    peak.moveTo(2, 28);
    peak.cubicTo(12, 27, 13, 4, 16, 4);
    peak.cubicTo(19, 4, 20, 27, 30, 28);
    p.drawPath(peak);
    if (autoTune) {
        p.setPen(QPen(QColor(200, 0, 0), 2));
        p.setFont(QFont("Sans", 10, QFont::Bold));
        p.drawText(QRectF(18, 0, 14, 14), Qt::AlignCenter, "A");
    }
    return QIcon(pixmap);
}

// The INI section under which every MainIni key of this window is read and written.
constexpr const char* Dnc = "dnc";
using Opt = TDncOptions;
// Channel-table slots used when the INI holds no channel. BeginAcquisition's warning tests the
// literal values 12 and 20, which equal the amplitude and in-phase defaults.
constexpr int DefaultAmplitudeSlot = 12;
constexpr int DefaultInPhaseSlot = 20;
constexpr int DefaultQuadratureSlot = 21;
// How long one tick of a sweep may keep the window thread.
constexpr int TickBudgetMs = 15;
// Put in the first and the fourth entry of DncScopeChannels for the noise measurement; the second
// and third come from the INI through NoiseReadAddress.
constexpr int32_t NoiseFillAddress = -23;
constexpr int32_t DefaultNoiseX = -20;
constexpr int32_t DefaultNoiseY = -21;
// Used as both mask and value for SetControlBits, so only this bit changes when the Ac option is
// applied.
constexpr int32_t InputAcBit = 0x80;
// SaveSpectrum calls ItemSaveClick when the file exists, and ItemSaveClick calls SaveSpectrum
// again; this bounds that nesting so a run of clashing names ends with "File not saved!".
constexpr int MaxSaveDialogs = 3;

// [dnc] ChannelX/ChannelY share their keys with the sweep's channelX/channelY:
// a value of 0 or more is a slot of the channel table, a negative one a read
// address; anything out of range takes the default address.
int32_t NoiseReadAddress(int value, int32_t def)
{
    // Examples: 5, a valid slot, gives that slot's address; −20 is kept as −20; −150 and an
    // invalid non-negative slot give `def`.
    if (value >= 0)
        return IsValidSlot(value) ? ChannelTable[static_cast<size_t>(value)].Address.load() : def;
    return value >= -99 ? value : def;
}
} // namespace

// The 256 × 256 spectrum: paints what the window shows and reports the mouse.
class TDncImage : public QWidget {
public:
    // Holds a reference to the form's shown_ image, so each paint shows whatever shown_ holds at
    // that moment; callers must call update() after changing it.
    TDncImage(TdncForm& form, const QImage& shown) : QWidget(&form), form_(form), shown_(shown)
    {
        setObjectName("Image1");
        setFixedSize(DncImageSize, DncImageSize);
        setMouseTracking(true);
    }

protected:
    // Only copies the prepared image; all drawing into it happens in the form.
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, shown_); }
    void mousePressEvent(QMouseEvent* e) override
    {
        // The Shift state is passed at the press because the form decides on release between
        // tuning and handing the frequency to the multi lock-in.
        form_.Image1MouseDown(e->position().toPoint().x(), e->position().toPoint().y(), e->button(),
                              (e->modifiers() & Qt::ShiftModifier) != 0);
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        // Mouse tracking is on, so moves arrive with no button held too; they feed the frequency
        // and value read-out in the status bar.
        form_.Image1MouseMove(e->position().toPoint().x(), e->position().toPoint().y(),
                              (e->buttons() & Qt::LeftButton) != 0);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The release position decides between a click and a drag, judged by the form against the
        // press position.
        form_.Image1MouseUp(e->position().toPoint().x(), e->position().toPoint().y(), e->button());
    }

private:
    TdncForm& form_;
    const QImage& shown_;
};

// The 4-pixel marker strip just above the image.
class TDncStrip : public QWidget {
public:
    // Like the image, paints a reference to a form-owned image (strip_), which the form redraws
    // for the markers and the drag line.
    TDncStrip(QWidget* parent, const QImage& strip) : QWidget(parent), strip_(strip)
    {
        setFixedSize(DncImageSize, DncStripHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, strip_); }

private:
    const QImage& strip_;
};

// One acquisition: the guard that restores mode and tip, and the sweep.
class TdncForm::Acquisition {
public:
    // Built first in BeginAcquisition, so everything done after it is undone when it goes; its
    // callback re-applies the drive via Edit4KeyPress(Enter).
    std::unique_ptr<TSweepModeGuard> Guard;
    // Empty for a noise measurement; FinishAcquisition takes the stored point count from it when
    // present.
    std::unique_ptr<TDncSweep> Sweep;
    // Set for a USB link without wobbel; the channel list built for the sweep is rebuilt
    // afterwards only when the sweep completed.
    bool UsbList = false;
    // Records that the wait cursor was pushed, so FinishAcquisition pops it exactly once.
    bool CursorSet = false;
    // The noise measurement waits for its frame instead of sweeping.
    bool Noise = false;
    // True from StartNoiseSpectrum until EndNoiseWait; frames that arrive outside this window are
    // ignored.
    bool NoiseWaiting = false;
    // Overwritten by StartNoiseSpectrum from the span of the range before any frame is awaited.
    int32_t Decimation = 2;
    // Time since the noise measurement started, passed to NoiseWaitStep in seconds.
    QElapsedTimer NoiseClock;
    // The noiseFrame connection, kept so EndNoiseWait can drop exactly this one.
    QMetaObject::Connection NoiseFrames;
};

// shown_ starts as a copy of bitmap_, and the image widgets keep references to shown_ and strip_,
// so these members must live as long as the widgets do.
TdncForm::TdncForm(TDeviceWorkers& workers, TDncOptions& options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), workers_(workers), io_(workers.Link()), options_(options),
      inputScale_(std::make_unique<TIOScale>("Input", "V")), bitmap_(DncImageSize, DncImageSize, QImage::Format_RGB32),
      shown_(bitmap_), strip_(DncImageSize, DncStripHeight, QImage::Format_RGB32)
{
    setObjectName("dncForm");
    setWindowTitle("Dynamic Non-Contact");
    dncForm = this;
    bitmap_.fill(Qt::white);
    shown_ = bitmap_;
    strip_.fill(Qt::white);
    // Default colours here; FormCreate replaces them with stored Color0… values when an INI is
    // present.
    for (int k = 0; k < DncColorCount; ++k)
        colors_[static_cast<size_t>(k)] = DncColorFromBgr(DncDefaultColors[static_cast<size_t>(k)]);
    sweepTimer_ = new QTimer(this);
    // An interval of 0 fires on every pass of the event loop, so a sweep advances between other
    // events without a thread.
    sweepTimer_->setInterval(0);
    connect(sweepTimer_, &QTimer::timeout, this, &TdncForm::AcquisitionTick);
    BuildControls();
    connect(&options_, &TDncOptions::changed, this, &TdncForm::OptionChanged);
}

// The acquisition goes first so its guard restores mode and tip while the form still exists; the
// global pointers are cleared only while they still point here.
TdncForm::~TdncForm()
{
    acquisition_.reset();
    if (LockInState.DncInputScale == inputScale_.get())
        LockInState.DncInputScale = nullptr;
    if (dncForm == this)
        dncForm = nullptr;
}

// ---- building ------------------------------------------------------------------------------

void TdncForm::BuildControls()
{
    auto* top = new QVBoxLayout(this);

    auto* range = new QGridLayout;
    // Edit index i maps to edit number i + 1: 1 is start, 2 is stop and 3 is the use (operating)
    // frequency, as FrequencyEdit expects.
    const char* names[3] = {"Edit1", "Edit2", "Edit3"};
    const char* captions[3] = {"start", "stop", "use"};
    for (int i = 0; i < 3; ++i) {
        auto* edit = new TNumericEdit(names[i], this);
        edit->OnKey = [this, i](EditKey key) { EditKeyPress(i + 1, key); };
        edits_[static_cast<size_t>(i)] = edit;
        auto* unit = new QPushButton("Hz", this);
        // The unit buttons are named Label8, Label9 and Label10; a click on any of them cycles the
        // unit of all three edits.
        unit->setObjectName(QString("Label%1").arg(8 + i));
        unit->setFlat(true);
        connect(unit, &QPushButton::clicked, this, &TdncForm::UnitLabelClick);
        unitLabels_[static_cast<size_t>(i)] = unit;
        range->addWidget(new QLabel(captions[i], this), 0, i * 2, 1, 2);
        range->addWidget(edit, 1, i * 2);
        range->addWidget(unit, 1, i * 2 + 1);
    }
    top->addLayout(range);

    auto* buttons = new QHBoxLayout;
    scanButton_ = new QToolButton(this);
    scanButton_->setObjectName("ScanButton");
    scanButton_->setText("acquire");
    scanButton_->setToolTip("acquire spectra");
    scanButton_->setCheckable(true);
    connect(scanButton_, &QToolButton::clicked, this, &TdncForm::ScanButtonClick);
    repeatButton_ = new QToolButton(this);
    repeatButton_->setObjectName("RepeatButton");
    repeatButton_->setText("repeat");
    repeatButton_->setCheckable(true);
    escButton_ = new QPushButton("Esc", this);
    escButton_->setObjectName("EscButton");
    connect(escButton_, &QPushButton::clicked, this, &TdncForm::EscButtonClick);
    speedButton1_ = new QToolButton(this);
    speedButton1_->setObjectName("SpeedButton1");
    speedButton1_->setText("options");
    connect(speedButton1_, &QToolButton::clicked, this, &TdncForm::SpeedButton1Click);
    speedButton2_ = new QToolButton(this);
    speedButton2_->setObjectName("SpeedButton2");
    speedButton2_->setText("noise");
    speedButton2_->setToolTip("Thermal Noise Spectra");
    speedButton2_->setCheckable(true);
    // The run is ended before the drive changes, so no point is read at a drive other than the one
    // the sweep started with.
    connect(speedButton2_, &QToolButton::clicked, this, [this] {
        // The noise button switches the drive.
        EndRunFor("drive");
        SpeedButton2Click();
    });
    saveButton_ = new QToolButton(this);
    saveButton_->setObjectName("SaveButton");
    saveButton_->setText("save");
    saveButton_->setToolTip("Save all");
    saveButton_->setCheckable(true);
    // The Shift state is read at click time: with Shift the click only toggles auto save, and
    // without it the click saves once.
    connect(saveButton_, &QToolButton::clicked, this,
            [this] { SaveButtonClick((QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) != 0); });
    saveAsButton_ = new QPushButton("Save as", this);
    saveAsButton_->setObjectName("SaveAsButton");
    connect(saveAsButton_, &QPushButton::clicked, this, &TdncForm::ItemSaveClick);
    buttonCopy_ = new QPushButton("copy", this);
    buttonCopy_->setObjectName("ButtonCopy");
    buttonCopy_->setToolTip("Copy to Clipboard");
    connect(buttonCopy_, &QPushButton::clicked, this, &TdncForm::CopytoClipboard1Click);
    buttons->addWidget(scanButton_);
    buttons->addWidget(repeatButton_);
    buttons->addWidget(escButton_);
    buttons->addWidget(speedButton2_);
    buttons->addWidget(saveButton_);
    buttons->addWidget(saveAsButton_);
    buttons->addWidget(buttonCopy_);
    buttons->addWidget(speedButton1_);
    buttons->addStretch();
    top->addLayout(buttons);

    auto* picture = new QVBoxLayout;
    picture->setSpacing(0);
    stripWidget_ = new TDncStrip(this, strip_);
    image_ = new TDncImage(*this, shown_);
    picture->addWidget(stripWidget_);
    picture->addWidget(image_);
    picture->addStretch(); // the strip stays on the image's top edge
    auto* middle = new QHBoxLayout;
    middle->addLayout(picture);

    auto* panel = new QVBoxLayout;
    inputGroup_ = new QGroupBox("Input Gain", this);
    inputGroup_->setObjectName("InputGroup");
    inputGroup_->setAutoFillBackground(true);
    auto* inputLayout = new QVBoxLayout(inputGroup_);
    const int gains[3] = {1, 10, 100};
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(QString::number(gains[i]), inputGroup_);
        radio->setObjectName(QString("InputRadio%1").arg(gains[i]));
        // Each gain button first ends a running acquisition; the gain reaches the control bits at
        // once.
        connect(radio, &QRadioButton::clicked, this, [this, g = gains[i]] {
            EndRunFor("input gain");
            SetInputGain(g);
        });
        inputLayout->addWidget(radio);
        inputRadios_[static_cast<size_t>(i)] = radio;
    }
    popupMenuMsg_ = new QMenu(this);
    qClipBeep_ = popupMenuMsg_->addAction("Beep when Q clips");
    qClipBeep_->setCheckable(true);
    qClipShow_ = popupMenuMsg_->addAction("Show when Q clips");
    qClipShow_->setCheckable(true);
    // Writes carry `this` as their origin, so OptionChanged ignores them rather than acting on
    // them twice.
    connect(qClipBeep_, &QAction::triggered, this, [this](bool on) { options_.WriteBool(Opt::BeepOnQClip, on, this); });
    connect(qClipShow_, &QAction::triggered, this, [this](bool on) { options_.WriteBool(Opt::ShowOnError, on, this); });
    inputGroup_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(inputGroup_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { popupMenuMsg_->popup(inputGroup_->mapToGlobal(p)); });
    panel->addWidget(inputGroup_);
    clipPanel_ = new QLabel("Q clips", this);
    clipPanel_->setObjectName("ClipPanel");
    clipPanel_->setStyleSheet("background: red; color: white");
    clipPanel_->hide();
    panel->addWidget(clipPanel_);

    auto* drive = new QHBoxLayout;
    drive->addWidget(new QLabel("drive", this));
    edit4_ = new TNumericEdit("Edit4", this);
    edit4_->OnKey = [this](EditKey key) {
        if (key == EditKey::Enter)
            EndRunFor("drive");
        Edit4KeyPress(key);
    };
    drive->addWidget(edit4_);
    drive->addWidget(new QLabel("V", this));
    panel->addLayout(drive);

    scaleRadioGrp_ = new QGroupBox("Range", this);
    scaleRadioGrp_->setObjectName("ScaleRadioGrp");
    scaleRadioGrp_->setAutoFillBackground(true);
    scaleLayout_ = new QVBoxLayout(scaleRadioGrp_);
    scaleButtons_ = new QButtonGroup(this);
    // The group's buttons are rebuilt by SetOutputRange; the ids are the item positions 0..n−1,
    // which ScaleRadioGrpClick turns into a range.
    connect(scaleButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        EndRunFor("output range");
        ScaleRadioGrpClick(id);
    });

    redBandwidthButton_ = new QPushButton("bandwidth", this);
    redBandwidthButton_->setObjectName("RedBandwidthButton");
    redBandwidthButton_->setCheckable(true);
    connect(redBandwidthButton_, &QPushButton::clicked, this, [this] {
        EndRunFor("bandwidth");
        RedBandwidthButtonClick();
    });
    panel->addWidget(redBandwidthButton_);
    comboBox2_ = new QComboBox(this);
    comboBox2_->setObjectName("ComboBox2");
    comboBox2_->setToolTip("TimeConstant t");
    for (const char* text : DncTimeConstantTexts)
        comboBox2_->addItem(text);
    comboBox3_ = new QComboBox(this);
    comboBox3_->setObjectName("ComboBox3");
    comboBox3_->setToolTip("RollOff");
    for (const char* text : DncRollOffTexts)
        comboBox3_->addItem(text);
    // activated fires only on a user choice, so the setCurrentIndex calls in
    // UpdateBandwidthControls and RedBandwidthButtonClick end no run.
    connect(comboBox2_, &QComboBox::activated, this, [this] {
        EndRunFor("time constant");
        FilterBoxChange();
    });
    connect(comboBox3_, &QComboBox::activated, this, [this] {
        EndRunFor("roll-off");
        FilterBoxChange();
    });
    panel->addWidget(comboBox2_);
    panel->addWidget(comboBox3_);

    speakerButton_ = new QToolButton(this);
    speakerButton_->setObjectName("SpeakerButton");
    speakerButton_->setText("beep");
    speakerButton_->setCheckable(true);
    connect(speakerButton_, &QToolButton::clicked, this, &TdncForm::SpeakerButtonClick);
    panel->addWidget(speakerButton_);
    // Last in its column: shown only with Q control or the PLL mode, and with
    // as many ranges as the drive allows, it moves no control when it changes.
    panel->addWidget(scaleRadioGrp_);
    panel->addStretch();
    middle->addLayout(panel);
    top->addLayout(middle);

    auto* statusBar = new QHBoxLayout;
    for (int i = 0; i < 2; ++i) {
        auto* label = new QLabel(this);
        label->setObjectName(QString("StatusPanel%1").arg(i));
        status_[static_cast<size_t>(i)] = label;
    }
    status_[0]->setMinimumWidth(300); // room for the fit's "Q | fPeak | tau" and its remark
    status_[1]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusBar->addWidget(status_[0]);
    statusBar->addWidget(status_[1], 1);
    mathErrLabel_ = new QLabel("Math Error while fitting SHO!", this);
    mathErrLabel_->setObjectName("MathErrLabel");
    noiseErrLabel_ = new QLabel("Too much noise for fitting SHO!", this);
    noiseErrLabel_->setObjectName("NoiseErrLabel");
    for (QLabel* l : {mathErrLabel_, noiseErrLabel_}) {
        l->setStyleSheet("color: red");
        l->hide();
        top->addWidget(l);
    }
    top->addLayout(statusBar);

    rangeMenu_ = new QMenu(this);
    rangeMenu_->setObjectName("MyPopupMenu");
    // Four entries, one per recent range; triggering one sweeps that range through MyPopupHandler.
    for (int i = 0; i < 4; ++i) {
        rangeActions_[static_cast<size_t>(i)] = rangeMenu_->addAction(recent_.Items[static_cast<size_t>(i)]);
        connect(rangeActions_[static_cast<size_t>(i)], &QAction::triggered, this, [this, i] { MyPopupHandler(i); });
    }
}

// The order matters: the sweep size comes before any drawing, the output range is built with
// amplitude 0 before Edit4KeyPress applies the stored drive, and ShowFrequencies comes last so the
// operating frequency reaches the oscillator with the rest set.
void TdncForm::FormCreate()
{
    if (MainIni) {
        RangeStart = MainIni->ReadFloat(Dnc, "Start", RangeStart);
        RangeStop = MainIni->ReadFloat(Dnc, "Stop", RangeStop);
        OperatingFrequency = MainIni->ReadFloat(Dnc, "Use", OperatingFrequency);
        // The unit tag is limited to −1..2 whatever the INI holds.
        unitTag_ = std::clamp(MainIni->ReadInteger(Dnc, "Tag", 0), -1, 2);
        move(MainIni->ReadFormPosLeft(Dnc, 10), MainIni->ReadInteger(Dnc, "FormPosTop", 10));
        for (int i = 0; i < 4; ++i) {
            // Each recent range defaults to "20k-400k"; the menu texts follow the loaded items.
            recent_.Items[static_cast<size_t>(i)] = MainIni->ReadString(Dnc, QString("Popup%1").arg(i), "20k-400k");
            rangeActions_[static_cast<size_t>(i)]->setText(recent_.Items[static_cast<size_t>(i)]);
        }
        for (int k = 0; k < DncColorCount; ++k) {
            const int bgr = MainIni->ReadInteger(Dnc, QString("Color%1").arg(k),
                                                 static_cast<int>(DncDefaultColors[static_cast<size_t>(k)]));
            colors_[static_cast<size_t>(k)] = DncColorFromBgr(static_cast<uint32_t>(bgr));
        }
    }
    // A negative stored average is read as 0.
    AverageReads = std::max(0, static_cast<int>(options_.Number(Opt::Average)));
    showX_ = options_.Flag(Opt::ShowX);
    SetSweepSize(static_cast<int>(options_.Number(Opt::DataPoints)), static_cast<int>(options_.Number(Opt::History)));

    LockInState.DncInputScale = inputScale_.get();
    LockInState.FrequencyUnit = "Hz";
    LockInState.AmplitudeUnit = "V";
    LockInState.DriveAmplitude = 0.0;

    speakerButton_->setChecked(options_.Flag(Opt::BeepOnOverload));
    qClipBeep_->setChecked(options_.Flag(Opt::BeepOnQClip));
    qClipShow_->setChecked(options_.Flag(Opt::ShowOnError));
    connect(&io_, &TInOutForm::dncStatusChanged, this, &TdncForm::DncStatusChanged);

    // The drive's scales against this controller's word, told once as the window opens.
    TellDriveScaleMisfits(io_.DriveScaleMisfits());
    // The stored drive text goes into the edit; SetOutputRange builds the range buttons with
    // amplitude 0, then Edit4KeyPress parses the text and applies it through the chosen range.
    const QString ampl = MainIni ? MainIni->ReadString(Dnc, "Ampl", "1") : QString("1");
    edit4_->setText(ampl);
    const int rangeItem = MainIni ? MainIni->ReadInteger(Dnc, "AmplRadio", 0) : 0;
    SetOutputRange(rangeItem, 0.0);
    Edit4KeyPress(EditKey::Enter);
    redBandwidthButton_->setChecked(MainIni && MainIni->ReadBool(Dnc, "RedBandwidth", false));
    // Applies the stored filter choice, or resets and applies the default filter when the
    // bandwidth button is up.
    RedBandwidthButtonClick();
    saveButton_->setChecked(options_.Flag(Opt::AutoSave));
    // Save, Save as and copy stay disabled until a sweep leaves at least one measured row.
    EnableSaving(false);
    UpdateScanGlyph();
    // A save-name provider set beforehand is kept; the default one uses the file dialog.
    if (!AskSaveName)
        AskSaveName = [this](const QString& filter, const QString& directory, const QString& name) {
            // The filter comes as "text|pattern"; the dialog shows the text, which holds the pattern.
            return GetSaveFileName(this, QString(), directory + "/" + name, filter.section('|', 0, 0));
        };
    ShowFrequencies();
}

// The abort flag is set first so a running tick or fit stops, and the noise wait is ended before
// the acquisition is destroyed so the scope flags and frame connection are undone.
void TdncForm::FormDestroy()
{
    AbortRequested = true;
    if (acquisition_ && acquisition_->Noise)
        EndNoiseWait();
    acquisition_.reset();
    sweepTimer_->stop();
    if (!MainIni)
        return;
    MainIni->WriteInteger(Dnc, "FormPosLeft", x());
    MainIni->WriteInteger(Dnc, "FormPosTop", y());
    // Only items 1..3 are stored here; item 0 comes from the Popup0 option (see ApplyOptions).
    for (int i = 1; i <= 3; ++i)
        MainIni->WriteString(Dnc, QString("Popup%1").arg(i), recent_.Items[static_cast<size_t>(i)]);
}

// While acquiring, the new size is kept in deferredSize_ and applied by ApplyDeferredSize at the
// next start.
void TdncForm::SetSweepSize(int dataPoints, int historyDepth)
{
    if (Acquiring()) {
        // The arrays are being written: the new size waits for the end.
        deferredSize_ = std::make_pair(dataPoints, historyDepth);
        return;
    }
    // Both sizes are clamped, PointShift is derived from the point count, and the curves are
    // reallocated, which is why the record is cleared afterwards.
    DataPoints = ClampDataPoints(dataPoints);
    HistoryDepth = ClampHistoryDepth(historyDepth);
    PointShift = DncPointShift(DataPoints);
    Curves.Allocate(DataPoints, HistoryDepth);
    ClearRecord();
}

void TdncForm::ClearRecord()
{
    // A SweepStep of 0 means "no spectrum" to the mouse handlers, the strip and the set-point
    // cross, which all skip their work then.
    RecordPoints = 0;
    SweepStep = 0.0;
    Fit = TShoFit{};
    FitDone = false;
    HideFitLabels();
    status_[0]->clear();
    bitmap_.fill(Qt::white);
    shown_ = bitmap_;
    strip_.fill(Qt::white);
    image_->update();
    stripWidget_->update();
    EnableSaving(false);
}

// Only the first setting that ends a run is remembered. For example, a harmonic change followed by
// a phase change reports "ended by the harmonic change".
void TdncForm::EndRunFor(const QString& setting)
{
    if (!Acquiring() || AbortRequested)
        return;
    AbortRequested = true;
    endedBy_ = setting;
}

void TdncForm::NoteNextRun(const QString& setting)
{
    if (Acquiring())
        status_[1]->setText(setting + NextSweepNote);
}

// Example: RecordPoints 0 gives 0 rows, and a finished noise record (RecordPoints = DataPoints +
// 1) gives DataPoints rows.
int TdncForm::RecordRows() const
{
    return std::clamp(RecordPoints - 1, 0, DataPoints);
}

// For a sweep ended by the drive after 120 of 400 points, the text reads "Sweep ended by the drive
// change: 120 of 400 points measured"; with no setting named it says "aborted".
void TdncForm::ShowEndedRecord(bool noise)
{
    HideFitLabels();
    const QString why = endedBy_.isEmpty() ? QString(" aborted") : " ended by the " + endedBy_ + " change";
    if (noise)
        status_[0]->setText("Noise spectrum" + why);
    else
        status_[0]->setText(QString("Sweep%1: %2 of %3 points measured").arg(why).arg(RecordRows()).arg(DataPoints));
}

void TdncForm::ApplyDeferredSize()
{
    if (!deferredSize_)
        return;
    // The waiting size is taken out before SetSweepSize runs, so it is applied once and not
    // deferred again.
    const auto [points, depth] = *deferredSize_;
    deferredSize_.reset();
    SetSweepSize(points, depth);
}

// ---- acquisition --------------------------------------------------------------------------

bool TdncForm::ScanButtonDown() const
{
    return scanButton_->isChecked();
}

// Changes the button and runs its click handler, so code can start or abort a run as a user press
// would.
void TdncForm::SetScanButton(bool down)
{
    scanButton_->setChecked(down);
    ScanButtonClick();
}

// The title names the mode, with " / Phi" when phase is shown. The X mode also switches showX_,
// which LoadChannels uses to plot the in-phase channel in place of the amplitude.
void TdncForm::AcquisitionCaption()
{
    const int mode = MicroscopeState.FeedbackMode;
    QString caption = "Dynamic Non-Contact R";
    if (IsTunnellingMode(mode))
        caption = "STS R";
    if (mode == FeedbackNcAFMX)
        caption = "Dynamic Non-Contact X";
    options_.WriteInteger(Opt::ShowX, mode == FeedbackNcAFMX ? 1 : 0, this);
    showX_ = mode == FeedbackNcAFMX;
    if (options_.Flag(Opt::ShowPhase))
        caption += " / Phi";
    setWindowTitle(caption);
}

void TdncForm::ScanButtonClick()
{
    // Unchecking only requests the abort; the next tick or noise frame ends the run through
    // FinishAcquisition.
    if (!scanButton_->isChecked()) {
        AbortRequested = true;
        return;
    }
    if (Acquiring())
        return;
    scanButton_->setToolTip(QString());
    AcquisitionCaption();
    // The phase trace is drawn only for a single sweep, not while repeating.
    ShowPhaseTrace = !repeatButton_->isChecked();
    pendingAcquisitions_ = 0;
    if (options_.Flag(Opt::AutoTuneOn))
        AutoTunePrepare();
    // When auto tune is on, AutoTunePrepare has just written −1 to ContAverage, so this read gives
    // −1 and no running mean during tuning.
    ContAverageCount = static_cast<int32_t>(options_.Number(Opt::ContAverage));
    // Marks a user-started loop, which AfterAcquireAndShow continues or ends; runs started
    // elsewhere leave it false.
    scanLoop_ = true;
    AcquireAndShow();
}

void TdncForm::EscButtonClick()
{
    AbortRequested = true;
}

void TdncForm::keyPressEvent(QKeyEvent* event)
{
    // Escape aborts a running scan and closes the window otherwise.
    if (event->key() == Qt::Key_Escape) {
        if (scanButton_->isChecked())
            AbortRequested = true;
        else
            close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TdncForm::hideEvent(QHideEvent* event)
{
    // Hiding the window aborts a running scan the same way an unchecked button does.
    if (scanButton_->isChecked()) {
        scanButton_->setChecked(false);
        ScanButtonClick();
    }
    QWidget::hideEvent(event);
    emit visibilityChanged(false);
}

void TdncForm::showEvent(QShowEvent* event)
{
    // FormActivate: the range group belongs to Q-control and mode 6.
    scaleRadioGrp_->setVisible(options_.Flag(Opt::QEnabled) || MicroscopeState.FeedbackMode == FeedbackNcAFMPLL);
    QWidget::showEvent(event);
    emit visibilityChanged(true);
}

// The edits' range becomes the sweep's range. When its text differs from the fourth recent item,
// the history and the newest curve are zeroed and the recent list is updated.
void TdncForm::StoreSweepRange()
{
    SweepStart = RangeStart;
    SweepStop = RangeStop;
    const QString text = DncRangeText(RangeStart, RangeStop);
    if (text != TDncRecentRanges::Plain(recent_.Items[3])) {
        Curves.ZeroHistory();
        // A running mean starts over: none of the old range's values count.
        Curves.ZeroNewestFrom(0);
        UpdateRecentRanges();
    }
    if (MainIni) {
        MainIni->WriteFloat(Dnc, "Start", RangeStart);
        MainIni->WriteFloat(Dnc, "Stop", RangeStop);
    }
}

// Both refusals leave SweepStart, SweepStop, SweepStep and the curves untouched, so a later save
// still pairs the old curves with their own frequencies.
void TdncForm::AcquireAndShow()
{
    if (Acquiring())
        return; // no acquisition inside another
    if (RangeStop < RangeStart) {
        // Refused before anything moves: the last sweep's range, step, curves
        // and status stay as they were, so what is shown and saved still
        // belongs together.
        ShowMessage(MsgKind::Information, "Start frequency bigger than stop frequency!");
        scanButton_->setChecked(false);
        scanLoop_ = false;
        AfterAcquireAndShow();
        return;
    }
    // A point the oscillator cannot run at would be read at another frequency
    // and labelled with this one: refused the same way.
    const bool type29 = io_.Caps.Type29();
    // Only the edges that do not fit are marked, so the user sees which one to change.
    if (!LockInFrequencyFits(RangeStart, type29) || !LockInFrequencyFits(RangeStop, type29)) {
        for (int edit : {1, 2})
            if (!LockInFrequencyFits(edit == 1 ? RangeStart : RangeStop, type29))
                FrequencyEdit(edit)->MarkRefused();
        ShowMessage(MsgKind::Information, DncFrequencyRangeText(type29));
        scanButton_->setChecked(false);
        scanLoop_ = false;
        AfterAcquireAndShow();
        return;
    }
    // Sizes chosen during the last sweep take effect here, not on its record.
    ApplyDeferredSize();
    // Allows DrawSpectrum to retune from this acquisition's fit once; DrawSpectrum clears it after
    // retuning.
    AutoTunePending = true;
    // No fit of an earlier curve outlives the start of a new one.
    Fit = TShoFit{};
    FitDone = false;
    StoreSweepRange();
    // When BeginAcquisition reports failure, FinishAcquisition still runs so the loop and
    // acquisitionEnded complete as after a sweep.
    if (!BeginAcquisition())
        FinishAcquisition();
}

// Read from the INI at every sweep, so a channel changed elsewhere is picked up by the next one;
// in X display the amplitude trace reads the in-phase channel.
void TdncForm::LoadChannels()
{
    const int a = MainIni ? MainIni->ReadInteger(Dnc, "channel", DefaultAmplitudeSlot) : DefaultAmplitudeSlot;
    const int x = MainIni ? MainIni->ReadInteger(Dnc, "channelX", DefaultInPhaseSlot) : DefaultInPhaseSlot;
    const int y = MainIni ? MainIni->ReadInteger(Dnc, "channelY", DefaultQuadratureSlot) : DefaultQuadratureSlot;
    amplitude_ = ResolveDncChannel(a, DefaultAmplitudeSlot, ChannelTable);
    inPhase_ = ResolveDncChannel(x, DefaultInPhaseSlot, ChannelTable);
    quadrature_ = ResolveDncChannel(y, DefaultQuadratureSlot, ChannelTable);
    if (showX_)
        amplitude_ = inPhase_;
}

TSweepSetup TdncForm::MakeSweepSetup()
{
    LoadChannels();
    TSweepSetup s;
    s.Start = SweepStart;
    s.Stop = SweepStop;
    s.DataPoints = DataPoints;
    s.AverageReads = AverageReads;
    s.Settle = DncSettleCount(TimeConstant);
    s.StartSettle = DncStartSettleUs(TimeConstant);
    s.Wobbel = options_.Flag(Opt::Wobbel);
    s.ContAverage = ContAverageCount;
    const QString ampl = MainIni ? MainIni->ReadString(Dnc, "Ampl", "1.0") : QString("1.0");
    double drive = 1.0;
    // Vector averaging is off only when the stored drive parses and is exactly 0; unparsable text
    // leaves it on.
    s.VectorMean = !ParseNumber(ampl, drive) || drive != 0.0;
    // A time constant above 2 ms lets the sweep process events between reads.
    s.ProcessBetweenReads = TimeConstant > 0.002;
    s.Amplitude = {amplitude_.Address, amplitude_.Factor};
    s.InPhase = {inPhase_.Address, inPhase_.Factor};
    s.Quadrature = {quadrature_.Address, quadrature_.Factor};
    return s;
}

bool TdncForm::BeginAcquisition()
{
    acquisition_ = std::make_unique<Acquisition>();
    Acquisition& a = *acquisition_;
    a.Guard = std::make_unique<TSweepModeGuard>(workers_, [this] { Edit4KeyPress(EditKey::Enter); });
    QApplication::setOverrideCursor(Qt::WaitCursor);
    a.CursorSet = true;

    if (options_.Flag(Opt::ShowWarning)) {
        const int channel = MainIni ? MainIni->ReadInteger(Dnc, "channel", DefaultAmplitudeSlot) : DefaultAmplitudeSlot;
        // Asked only with the warning option set and a stored channel other than 12 or 20; "Yes"
        // stores channel 12 for the next LoadChannels.
        if (channel != 12 && channel != 20 &&
            ShowMessage(MsgKind::Confirmation, "Displayed Channel is not Amplitude!\rChange now?", MsgButtons::YesNo) ==
                MsgResult::Yes &&
            MainIni)
            MainIni->WriteInteger(Dnc, "channel", 12);
    }
    // The lock-in gain is set to 0 for the run; FinishAcquisition re-applies the sync filter
    // through ApplySyncFilter, which sets it again.
    io_.SetLockInGain(0);
    io_.SetReferenceFrequency(DncReferenceHz);
    // Wobbel takes precedence: with it on, the noise button still gives a normal sweep.
    a.Noise = speedButton2_->isChecked() && !options_.Flag(Opt::Wobbel);
    // A noise spectrum is centred on the middle of the range, while a sweep starts at its start;
    // Timing.Centre takes this value too.
    CurrentFrequency = speedButton2_->isChecked() ? (SweepStart + SweepStop) / 2.0 : SweepStart;
    io_.SetLockInFrequency(CurrentFrequency);
    io_.DelayUs(DncStartDelay);
    // Each point is read at least DncLeastReads − 1 times, whatever the option says.
    AverageReads = std::max(AverageReads, DncLeastReads - 1);
    // Cleared only here, after the guard is in place, so an abort requested while idle does not
    // end the new run.
    AbortRequested = false;
    endedBy_.clear();
    // The sweep announced comes now: its note is done.
    if (status_[1]->text().endsWith(NextSweepNote))
        status_[1]->clear();
    // A running mean (count above 0) adds to the newest curve in place; otherwise the history
    // moves on and a new curve is filled.
    if (ContAverageCount <= 0)
        Curves.Rotate();
    const TSweepSetup setup = MakeSweepSetup();
    Timing = TSweepTiming{};
    Timing.FilterSeconds = TimeConstant;
    Timing.Start = SweepStart;
    Timing.Centre = CurrentFrequency;
    if (a.Noise) {
        // The noise spectrum divides the span into DncMinDataPoints << PointShift steps; with
        // PointShift 1 that is twice DncMinDataPoints steps.
        SweepStep = (SweepStop - SweepStart) / static_cast<double>(DncMinDataPoints << PointShift);
        Timing.Step = SweepStep;
        // A spectrum resolves no finer than its FFT bins, which depend on the decimation chosen
        // for the span, so Resolution can exceed Step here.
        Timing.Resolution = NoiseBinWidth(NoiseDecimation(SweepStop - SweepStart));
        StartNoiseSpectrum();
        return true;
    }
    a.UsbList = io_.Caps.Usb() && !setup.Wobbel;
    if (a.UsbList)
        io_.BuildUsbChannelList(true, false, ReadAddrResonanceAmplitude);
    a.Sweep = std::make_unique<TDncSweep>(io_, Curves, setup);
    SweepStep = a.Sweep->Step();
    Timing.Step = SweepStep;
    // A sweep's finest detail is its own step; the dwell time lets JudgeSweepPeak weigh how far
    // the sweep runs on during the filter and ring-down.
    Timing.Resolution = SweepStep;
    Timing.DwellSeconds = DncPointDwellSeconds(setup);
    // From here AcquisitionTick drives the sweep.
    sweepTimer_->start();
    return true;
}

void TdncForm::AcquisitionTick()
{
    // A timeout left over after the acquisition is gone just stops the timer.
    if (!acquisition_ || !acquisition_->Sweep) {
        sweepTimer_->stop();
        return;
    }
    try {
        QElapsedTimer clock;
        clock.start();
        TDncSweep& sweep = *acquisition_->Sweep;
        // The loop body is empty because the condition does the work. The abort is tested before
        // Next, so no point is taken after it, and the elapsed time after Next, so each tick takes
        // at least one point.
        while (!AbortRequested && sweep.Next() && clock.elapsed() < TickBudgetMs) {
        }
        CurrentFrequency = sweep.CurrentFrequency();
        // The run ends on abort or on the sweep's last point; otherwise the next timeout continues
        // it.
        if (AbortRequested || sweep.Done())
            FinishAcquisition();
    } catch (...) {
        // The guard puts mode and tip back before the error is reported.
        FinishAcquisition();
        // The error is passed on only after FinishAcquisition has reset the acquisition and so
        // restored mode and tip.
        throw;
    }
}

void TdncForm::FinishAcquisition()
{
    sweepTimer_->stop();
    // The frequency that waited for the end is set with it.
    if (status_[1]->text() == UseAtEndNote)
        status_[1]->clear();
    bool measured = false;
    bool noise = false;
    if (acquisition_) {
        noise = acquisition_->Noise;
        if (noise)
            EndNoiseWait();
        // A run counts as measured when it had a sweep or was a noise run, even one ended before
        // its frame.
        measured = acquisition_->Sweep || noise;
        const bool complete = acquisition_->Sweep && acquisition_->Sweep->Done();
        if (measured) {
            // The newest curve holds this acquisition's points and nothing of
            // the curve it replaced.
            RecordPoints = acquisition_->Sweep ? acquisition_->Sweep->LastStoredPoint() + 1
                           : NoiseDone         ? DataPoints + 1
                                               : 0;
            Curves.ZeroNewestFrom(RecordPoints);
        }
        // The USB channel list is rebuilt only after a complete sweep.
        if (acquisition_->UsbList && complete)
            io_.BuildUsbChannelList(true, true, 0);
        if (acquisition_->CursorSet)
            QApplication::restoreOverrideCursor();
        // Mode and tip go back here, also after an abort.
        acquisition_.reset();
        ApplySyncFilter();
    }
    if (measured) {
        // An incomplete record gets an empty fit marked done, so DrawSpectrum's RunFit does not
        // fit part of a curve and auto tune ends.
        if (!RecordComplete()) {
            // No fit of a part of a curve.
            Fit = TShoFit{};
            FitDone = true;
            ShowEndedRecord(noise);
        }
        EnableSaving(RecordRows() > 0);
        // Auto save only writes when at least one row was measured.
        if (RecordRows() > 0 && options_.Flag(Opt::AutoSave))
            SaveSpectrum(options_.Text(Opt::SaveName));
    }
    DrawSpectrum();
    // With auto tune on, the error labels are left alone here; AutoTuneFinish shows the noise
    // label and reports a math error itself.
    if (options_.Flag(Opt::FitShoAlways) && !options_.Flag(Opt::AutoTuneOn)) {
        mathErrLabel_->setVisible(Fit.MathError);
        noiseErrLabel_->setVisible(Fit.NoiseError);
    }
    AfterAcquireAndShow();
}

void TdncForm::AfterAcquireAndShow()
{
    if (scanLoop_) {
        // A non-negative count tracks the curves taken into the running mean; −1 stays −1.
        if (ContAverageCount >= 0)
            ++ContAverageCount;
        if (autoTuning_) {
            // An ended sweep has no fit to narrow on: auto tune ends with it.
            const bool done = !RecordComplete() || AutoTuneNarrowing();
            if (!done && !AbortRequested && scanButton_->isChecked()) {
                AcquireAndShow();
                return;
            }
        } else if (repeatButton_->isChecked() && scanButton_->isChecked() && !AbortRequested) {
            AcquireAndShow();
            return;
        }
        scanLoop_ = false;
        scanButton_->setChecked(false);
        scanButton_->setToolTip("acquire spectra");
        // AutoTuneFinish may queue one or two more acquisitions in pendingAcquisitions_, which are
        // handled just below.
        if (autoTuning_)
            AutoTuneFinish();
    }
    // Queued runs are started one at a time. When one starts, the signal waits for its own end;
    // when it is refused, the next call goes on to emit.
    if (pendingAcquisitions_ > 0) {
        --pendingAcquisitions_;
        AcquireAndShow();
        if (Acquiring())
            return;
    }
    // Listeners attached through WhenAcquisitionEnds fire here, once all looping and queued runs
    // are over.
    emit acquisitionEnded();
}

// ---- operating frequency and setpoint ------------------------------------------------------

TDncMarks TdncForm::Marks() const
{
    TDncMarks m;
    m.OperatingFrequency = OperatingFrequency;
    m.SweepStart = SweepStart;
    m.Step = SweepStep;
    m.PointShift = PointShift;
    m.DataPoints = DataPoints;
    if (DisplayScale) {
        const int mode = MicroscopeState.FeedbackMode;
        const TFeedbackSet& set =
            MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(ValidFeedbackMode(mode)))];
        // In R mode the set-point is a per cent of the free amplitude. For example, 80 with
        // NC100ProcentAmpl 0.5 puts the row at the value 0.4; X mode uses the set-point as is, PLL
        // uses AmplSetpoint, and other modes draw no row.
        if (mode == FeedbackNcAFMR)
            m.SetpointRow = DncRow(set.Setpoint / 100.0 * MicroscopeState.NC100ProcentAmpl, *DisplayScale);
        else if (mode == FeedbackNcAFMX)
            m.SetpointRow = DncRow(set.Setpoint, *DisplayScale);
        else if (mode == FeedbackNcAFMPLL)
            m.SetpointRow = DncRow(MicroscopeState.AmplSetpoint, *DisplayScale);
    }
    return m;
}

void TdncForm::DrawStrip()
{
    const TDncHalfPower h = DrawDncStrip(strip_, Curves, Marks());
    // The half-power Q is shown only when the fit is not always on and the whole curve was
    // measured; otherwise the status belongs to the fit or to the end-of-run text.
    if (!options_.Flag(Opt::FitShoAlways) && RecordComplete()) {
        // Too few points across the peak, or a sweep faster than the filter
        // and the ring-down, and Q is a guess; without a peak there is none.
        status_[0]->setText(HalfPowerStatusText(h.Q, h.Right - h.Left, PeakVerdict()));
    }
    stripWidget_->update();
}

void TdncForm::ApplyOperatingFrequency()
{
    // A running acquisition owns the oscillator: the operating frequency goes
    // to it when the acquisition ends (its end draws the spectrum, which applies it).
    if (Acquiring())
        return;
    // The frequency is also stored and sent to the phase shifter, with the Q-control gain and
    // delay when Q control is on and with zeros otherwise.
    io_.SetLockInFrequency(OperatingFrequency);
    if (MainIni)
        MainIni->WriteFloat(Dnc, "Use", OperatingFrequency);
    if (options_.Flag(Opt::QEnabled))
        io_.SetPhaseShifter(LockInState.QControlGain, LockInState.QControlDelay, OperatingFrequency);
    else
        io_.SetPhaseShifter(0, 0, OperatingFrequency);
    ApplySyncFilter();
    // Without a spectrum (SweepStep 0) no strip marks or set-point cross are drawn, only the image
    // is refreshed.
    if (SweepStep != 0.0)
        DrawStrip();
    LockInState.DriveFrequency = OperatingFrequency;
    if (SweepStep != 0.0)
        DrawDncSetpointCross(shown_, Marks());
    image_->update();
}

void TdncForm::SetSetpointFromSpectrum(int column, int row)
{
    // Needs a drawn spectrum with a positive scale and a scan-parameter callback; otherwise it
    // does nothing.
    if (!DisplayScale || !(DisplayScale->Scale > 0.0) || !EnterInScanPara)
        return;
    const int mode = MicroscopeState.FeedbackMode;
    // Modes below R do not feed back on amplitude, so there is no set-point to take from the
    // curve.
    if (mode < FeedbackNcAFMR) {
        ShowMessage(MsgKind::Information, QString::fromUtf8("Feedback doesn\u00B4t use amplitude."));
        return;
    }
    const double v = DncValueAtRow(row, *DisplayScale);
    // The image column is scaled up by PointShift to a point index and limited to the curve's
    // range; points the last sweep did not reach are refused.
    const int point = std::clamp(column << PointShift, 0, Curves.DataPoints());
    if (point >= RecordPoints)
        return; // not measured by the last sweep
    const double a0 = Curves.Newest()[static_cast<size_t>(point)];
    // In R mode the curve value becomes the free amplitude and the set-point its per cent. For
    // example, a0 0.5 and a clicked value 0.4 give "80"; with a0 0 the text is "100" and the free
    // amplitude is kept.
    if (mode == FeedbackNcAFMR) {
        QString text = "100";
        if (a0 != 0.0) {
            MicroscopeState.NC100ProcentAmpl = static_cast<float>(a0);
            text = GeneralText(v / a0 * 100.0, 5);
        }
        EnterInScanPara("Edit1", text);
    } else if (mode == FeedbackNcAFMX) {
        EnterInScanPara("Edit1", GeneralText(v, 5));
    } else if (mode == FeedbackNcAFMPLL) {
        EnterInScanPara("Edit22", GeneralText(OperatingFrequency, 5));
        MicroscopeState.NC100ProcentAmpl = static_cast<float>(a0);
        EnterInScanPara("Edit18", FixedPointText(v, 9, 6));
    }
}

// ---- frequency edits and the range menu ---------------------------------------------------------

TNumericEdit* TdncForm::FrequencyEdit(int edit) const
{
    // Edit numbers 1..3 map to start, stop and use; any other number gives null, which
    // EditKeyPress treats as nothing to do.
    return edit >= 1 && edit <= 3 ? edits_[static_cast<size_t>(edit - 1)] : nullptr;
}

void TdncForm::EditKeyPress(int edit, EditKey key)
{
    TNumericEdit* e = FrequencyEdit(edit);
    if (!e)
        return;
    // Escape throws the typed text away and shows the stored values again.
    if (key == EditKey::Escape) {
        ShowFrequencies();
        e->SetColor(EditColor::White);
        return;
    }
    int tag = unitTag_;
    double hz = 0.0;
    const bool ok = ParseDncFrequency(e->text(), tag, hz);
    // A unit typed with the number can change the tag, which is stored and then used for all three
    // edits.
    if (tag != unitTag_) {
        unitTag_ = tag;
        if (MainIni)
            MainIni->WriteInteger(Dnc, "Tag", unitTag_);
    }
    // Every frequency here reaches the oscillator, the operating one at once
    // and the edges at the next sweep: one it cannot run at is refused where
    // it is typed rather than replaced by another.
    if (!ok || !LockInFrequencyFits(edit == 3 ? std::abs(hz) : hz, io_.Caps.Type29())) {
        e->MarkRefused();
        return;
    }
    e->MarkAccepted();
    // During a run the use frequency is only stored; the run's end draws the spectrum, which
    // applies it and clears the note.
    if (edit == 3 && Acquiring()) {
        // Retuning now would move the sweep's oscillator mid-point.
        OperatingFrequency = std::abs(hz);
        if (MainIni)
            MainIni->WriteFloat(Dnc, "Use", OperatingFrequency);
        status_[1]->setText(UseAtEndNote);
        return;
    }
    // Start and stop are only stored here; StoreSweepRange copies them into the sweep at the next
    // start.
    if (edit != 3)
        NoteNextRun(edit == 1 ? "start frequency" : "stop frequency");
    if (edit == 1) {
        RangeStart = hz;
        if (MainIni)
            MainIni->WriteFloat(Dnc, "Start", RangeStart);
    } else if (edit == 2) {
        RangeStop = hz;
        if (MainIni)
            MainIni->WriteFloat(Dnc, "Stop", RangeStop);
    } else {
        OperatingFrequency = std::abs(hz);
        io_.SetLockInFrequency(OperatingFrequency);
        LockInState.DriveFrequency = OperatingFrequency;
        if (MainIni)
            MainIni->WriteFloat(Dnc, "Use", OperatingFrequency);
        // Auto phase follows a new use frequency only when the AutoPhase option is exactly 1.
        if (static_cast<int>(options_.Number(Opt::AutoPhase)) == 1)
            AutoPhase();
        if (options_.Flag(Opt::QEnabled))
            io_.SetPhaseShifter(LockInState.QControlGain, LockInState.QControlDelay, LockInState.DriveFrequency);
    }
    // Rewrites all three edits in the current unit and applies the operating frequency once more.
    ShowFrequencies();
}

void TdncForm::ShowFrequencies()
{
    const double values[3] = {RangeStart, RangeStop, OperatingFrequency};
    for (int i = 0; i < 3; ++i) {
        edits_[static_cast<size_t>(i)]->setText(DncFrequencyText(values[i], unitTag_));
        edits_[static_cast<size_t>(i)]->MarkAccepted();
        unitLabels_[static_cast<size_t>(i)]->setText(DncUnitLabel(unitTag_));
    }
    // Starting again from the plain bitmap drops the old set-point cross, which
    // ApplyOperatingFrequency draws at the new frequency.
    shown_ = bitmap_;
    ApplyOperatingFrequency();
}

void TdncForm::UnitLabelClick()
{
    unitTag_ = DncNextUnitTag(unitTag_);
    if (MainIni)
        MainIni->WriteInteger(Dnc, "Tag", unitTag_);
    ShowFrequencies();
}

QString TdncForm::RangeMenuItem(int item) const
{
    return item >= 0 && item < 4 ? recent_.Items[static_cast<size_t>(item)] : QString();
}

QAction* TdncForm::RangeMenuAction(int item) const
{
    return item >= 0 && item < 4 ? rangeActions_[static_cast<size_t>(item)] : nullptr;
}

void TdncForm::MyPopupHandler(int item)
{
    // No range can be chosen during a sweep, since the choice starts a new one.
    if (Acquiring() || item < 0 || item > 3)
        return; // a sweep runs: no second one inside it
    QString halves[2];
    if (!SplitDncRange(recent_.Items[static_cast<size_t>(item)], halves[0], halves[1]))
        return;
    for (int i = 0; i < 2; ++i) {
        // A half with a k, m or M unit goes through the edit so the unit is parsed there; a plain
        // number is taken as Hz directly.
        if (halves[i].contains('k') || halves[i].contains('m') || halves[i].contains('M')) {
            edits_[static_cast<size_t>(i)]->setText(halves[i]);
            EditKeyPress(i + 1, EditKey::Enter);
        } else {
            double v = 0.0;
            if (ParseNumber(halves[i], v))
                (i == 0 ? RangeStart : RangeStop) = v;
        }
    }
    ShowFrequencies();
    AcquisitionCaption();
    // −1 turns the running mean off, so the new range starts with a fresh curve.
    ContAverageCount = -1;
    AcquireAndShow();
    UpdateRecentRanges();
}

void TdncForm::UpdateRecentRanges()
{
    recent_.Add(DncRangeText(RangeStart, RangeStop));
    for (int i = 0; i < 4; ++i)
        rangeActions_[static_cast<size_t>(i)]->setText(recent_.Items[static_cast<size_t>(i)]);
}

// ---- display and mouse ---------------------------------------------------------------------------

void TdncForm::DrawSpectrum()
{
    // During a sweep the picture comes at its end; drawing now would retune
    // the drive in the middle of a point.
    if (Acquiring() || Curves.Empty() || DataPoints < 2)
        return;
    TDncDrawOptions o;
    o.ShowPhaseTrace = ShowPhaseTrace && options_.Flag(Opt::ShowPhase);
    o.ShowX = showX_;
    o.Vector = options_.Flag(Opt::Vector);
    o.PointShift = PointShift;
    o.Colors = colors_;
    // −1 draws the whole curve; otherwise drawing stops at the last measured point.
    o.Measured = RecordComplete() ? -1 : std::max(0, RecordPoints - 1);
    const bool fitOn = (options_.Flag(Opt::FitShoAlways) || options_.Flag(Opt::AutoTuneOn)) && SweepStep != 0.0;
    // Fitting needs the fit option or auto tune, a spectrum, no abort and a complete record;
    // RunFit itself fits at most once per acquisition.
    if (fitOn && !AbortRequested && RecordComplete())
        RunFit();
    const bool fitted = fitOn && !Fit.FitCurve.empty();
    const TPeakVerdict verdict = fitted ? PeakVerdict() : TPeakVerdict::Resolved;
    // A curve without a peak has no resonance to draw a fit of, a failed fit none to show.
    if (fitted && verdict != TPeakVerdict::NoPeak && !Fit.MathError) {
        o.FitCurve = &Fit.FitCurve;
        const int color = static_cast<int>(options_.Number(Opt::FitShoColor));
        // The colour index is limited to 0..15 and the width to 1..10 pixels whatever the options
        // hold.
        o.FitColor = DncColorFromBgr(DncFitColors[static_cast<size_t>(std::clamp(color, 0, 15))]);
        o.FitWidth = std::clamp(static_cast<int>(options_.Number(Opt::FitShoWidth)), 1, 10);
    }
    // The scale returned here is what the mouse read-out, the set-point row and the auto-tune
    // carry-over convert with.
    DisplayScale = DrawDncSpectrum(bitmap_, Curves, o);
    if (fitted) {
        status_[0]->setText(ShoStatusText(Fit.FitQ, Fit.FitPeakFrequency, verdict));
        // A failed fit, or a curve without a peak, has no peak to tune to.
        if (options_.Flag(Opt::AutoTuneOn) && AutoTunePending && !Fit.MathError && verdict != TPeakVerdict::NoPeak) {
            OperatingFrequency =
                AutoTuneOperatingFrequency(Fit.FitPeakFrequency, Fit.FitQ, options_.Number(Opt::AutoTuneOffset));
            AutoTunePending = false;
            ShowFrequencies();
        }
    }
    shown_ = bitmap_;
    ApplyOperatingFrequency();
}

TPeakVerdict TdncForm::PeakVerdict() const
{
    // Judged again from the newest curve and this run's Timing at each call, not stored.
    return JudgeSweepPeak(Curves.Newest(), DataPoints, Timing).Verdict;
}

void TdncForm::RunFit()
{
    // Redrawing does not refit: one fit per acquisition.
    if (FitDone)
        return;
    // Fills the fit's frequency and power arrays from the newest curve before fitting.
    FillShoFit(Fit, Curves.Newest(), DataPoints, SweepStep, SweepStart);
    TShoProjection projection;
    // In X mode the drawn fit is projected onto the phase at the peak, using the phase curve.
    projection.Enabled = MicroscopeState.FeedbackMode == FeedbackNcAFMX;
    projection.PhaseCurve = &Curves.Phase;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The abort flag is passed in so an Escape can stop the fit between iterations.
    FitSho(Fit, Curves.Newest(), DataPoints, projection, &AbortRequested);
    QApplication::restoreOverrideCursor();
    FitDone = true;
}

QString TdncForm::StatusText(int panel) const
{
    return panel >= 0 && panel < 2 ? status_[static_cast<size_t>(panel)]->text() : QString();
}

void TdncForm::Image1MouseDown(int x, int, Qt::MouseButton button, bool shift)
{
    // Shift is taken at the press, so releasing Shift before the button still counts as a Shift
    // click.
    shiftAtPress_ = shift;
    if (button == Qt::LeftButton) {
        dragStartX_ = x;
        dragging_ = true;
    } else if (button == Qt::RightButton && !Acquiring()) {
        rangeMenu_->popup(QCursor::pos());
    }
}

void TdncForm::Image1MouseMove(int x, int y, bool leftHeld)
{
    if (leftHeld && dragging_) {
        // The strip is wiped on each drag move, half-power marks included, and the line is drawn
        // only after more than 3 pixels of movement.
        strip_.fill(Qt::white);
        if (std::abs(x - dragStartX_) > 3) {
            QPainter p(&strip_);
            QPen pen(QColor(0, 0x80, 0));
            pen.setWidth(2);
            p.setPen(pen);
            p.drawLine(dragStartX_, 1, x, 1);
        }
        stripWidget_->update();
    }
    // The read-out needs a drawn spectrum; without one only the drag line is handled.
    if (!DisplayScale || SweepStep == 0.0)
        return;
    TDncStatusInput in;
    in.X = x;
    in.Y = y;
    in.PointShift = PointShift;
    in.Step = SweepStep;
    in.Start = SweepStart;
    in.Scale = *DisplayScale;
    in.Unit = ChannelTable[static_cast<size_t>(amplitude_.Slot)].UnitName;
    in.ScaleY = options_.Number(Opt::ScaleY);
    in.ZUnit = ChannelTable[SlotZ].UnitName;
    in.ShowPhase = options_.Flag(Opt::ShowPhase);
    status_[1]->setText(DncMouseStatus(in));
}

void TdncForm::Image1MouseUp(int x, int y, Qt::MouseButton button)
{
    const bool wasDragging = dragging_;
    // The drag state is cleared before any early return, so every release ends a drag.
    dragging_ = false;
    if (Acquiring())
        return; // no retuning and no second sweep while one runs
    // A release counts only as the end of a left press inside the image with a spectrum and at
    // least one measured row; anything else beeps.
    if (button != Qt::LeftButton || SweepStep == 0.0 || RecordRows() == 0 || !wasDragging) {
        Beep();
        ShowMessage(MsgKind::Information, "Spectra is invalid!\rPlease acquire new!");
        return;
    }
    bool acquire = false;
    // A click retunes: without Shift it also shows the frequency and sets the set-point from the
    // clicked value; with Shift the frequency goes to the multi lock-in callback instead.
    if (DncIsClick(dragStartX_, x)) {
        OperatingFrequency = DncFrequencyAtColumn(x, PointShift, SweepStep, SweepStart);
        if (!shiftAtPress_) {
            ShowFrequencies();
            SetSetpointFromSpectrum(x, y);
        } else if (SetMultiLockInFrequency1) {
            SetMultiLockInFrequency1(OperatingFrequency);
        }
        if (static_cast<int>(options_.Number(Opt::AutoPhase)) == 1)
            AutoPhase();
    } else {
        // A drag selects the range between its two ends, which is swept at once without a running
        // mean.
        const TDncRange r = DncDragRange(dragStartX_, x, PointShift, SweepStep, SweepStart);
        RangeStart = r.Start;
        RangeStop = r.Stop;
        ShowFrequencies();
        ContAverageCount = -1;
        acquire = true;
    }
    shown_ = bitmap_;
    ApplyOperatingFrequency();
    if (acquire)
        AcquireAndShow();
}

// ---- input gain, drive, range, bandwidth ----------------------------------------------------------

QRadioButton* TdncForm::InputRadio(int gain) const
{
    // Only gains 1, 10 and 100 have buttons; any other gain gives null and checks none.
    return gain == 1 ? inputRadios_[0] : gain == 10 ? inputRadios_[1] : gain == 100 ? inputRadios_[2] : nullptr;
}

void TdncForm::SetInputGain(int gain)
{
    // The control bits change first; the stored choice and the scale factor follow.
    io_.SetControlBits(InputGainMask, InputGainBits(gain, io_.Caps));
    if (QRadioButton* r = InputRadio(gain))
        r->setChecked(true);
    double factor = 1.0;
    if (MainIni) {
        MainIni->WriteBool(Dnc, "InputRadio1", gain == 1);
        MainIni->WriteBool(Dnc, "InputRadio10", gain == 10);
        MainIni->WriteBool(Dnc, "InputRadio100", gain == 100);
    }
    // Each gain reads its own stored scale, defaulting to 1/gain: gain 100 gives 0.01 unless
    // Input100Scale is stored.
    if (gain == 100)
        factor = MainIni ? MainIni->ReadFloat(Dnc, "Input100Scale", 0.01) : 0.01;
    else if (gain == 10)
        factor = MainIni ? MainIni->ReadFloat(Dnc, "Input10Scale", 0.1) : 0.1;
    else
        factor = MainIni ? MainIni->ReadFloat(Dnc, "Input1Scale", 1.0) : 1.0;
    inputScale_->Factor = static_cast<float>(factor);
    UpdateChannelScales();
    emit qGainScaleChanged();
    // The scan parameters get the chance to re-send their set-point in the new scale.
    if (ReapplyScanParaSetpoint)
        ReapplyScanParaSetpoint();
}

void TdncForm::LoadInputGain()
{
    const bool r1 = MainIni && MainIni->ReadBool(Dnc, "InputRadio1", false);
    const bool r10 = MainIni && MainIni->ReadBool(Dnc, "InputRadio10", false);
    const bool r100 = MainIni && MainIni->ReadBool(Dnc, "InputRadio100", false);
    const TInputGainChoice c = LoadInputGainChoice(r1, r10, r100, io_.Caps);
    // When the stored choice is rewritten from 100 to 10 the INI is corrected too, so the next
    // load agrees.
    if (c.Rewrite100To10 && MainIni) {
        MainIni->WriteBool(Dnc, "InputRadio100", false);
        MainIni->WriteBool(Dnc, "InputRadio10", true);
    }
    inputRadios_[2]->setVisible(io_.Caps.InputGain100());
    // A gain of 0 means no choice, and nothing is applied.
    if (c.Gain != 0)
        SetInputGain(c.Gain);
}

void TdncForm::UpdateChannelScales()
{
    const int slot = MainIni ? MainIni->ReadInteger(Dnc, "channel", DefaultAmplitudeSlot) : DefaultAmplitudeSlot;
    // An invalid stored channel falls back to the default amplitude slot for the scale update.
    UpdateDncChannelScales(ChannelTable, inputScale_->Factor.load(), IsValidSlot(slot) ? slot : DefaultAmplitudeSlot,
                           LockInState.LockInGain != 0, MultiLockInPresent.load());
}

void TdncForm::Edit4KeyPress(EditKey key)
{
    if (key == EditKey::Escape)
        return;
    // The drive before the change, used below to rescale the free amplitude in proportion.
    const double old = LockInState.DriveAmplitude;
    double value = 0.0;
    if (!ParseNumber(edit4_->text(), value)) {
        edit4_->MarkRefused();
        return;
    }
    // The accepted value is shown with four decimals.
    edit4_->setText(FixedPointText(value, 15, 4));
    edit4_->MarkAccepted();
    // With Q control the drive goes through the selected output range, which rebuilds the range
    // buttons; otherwise it is sent directly.
    if (options_.Flag(Opt::QEnabled))
        SetOutputRange(scaleButtons_->checkedId(), value);
    else
        io_.SetDriveAmplitude(value);
    // Shown and stored as the word runs it (a drive beyond the ranges goes out limited).
    const double applied = LockInState.DriveAmplitude;
    if (applied != value)
        edit4_->setText(FixedPointText(applied, 15, 4));
    if (MainIni)
        MainIni->WriteString(Dnc, "Ampl", edit4_->text());
    emit qGainScaleChanged();
    // Skipped when the old drive was at most 0.0001, so a first drive set from zero leaves the
    // free amplitude alone.
    if (old > 0.0001) {
        // The free amplitude scales with the drive.
        MicroscopeState.NC100ProcentAmpl =
            RescaleNC100(MicroscopeState.NC100ProcentAmpl, old, LockInState.DriveAmplitude);
        io_.UpdateFeedback();
    }
}

void TdncForm::SetOutputRange(int item, double amplitude)
{
    // Resetting the palette clears the red mark ScaleRadioGrpClick may have set.
    scaleRadioGrp_->setPalette(QPalette());
    io_.SetDriveAmplitude(amplitude);
    // The drive is sent before the items are listed because the range items follow
    // LockInState.AmplitudeRange as it stands after the drive is applied.
    const QStringList items = DncRangeItems(LockInState.AmplitudeRange);
    for (QAbstractButton* b : scaleButtons_->buttons()) {
        scaleButtons_->removeButton(b);
        delete b;
    }
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items[i], scaleRadioGrp_);
        scaleLayout_->addWidget(radio);
        scaleButtons_->addButton(radio, i);
    }
    // The requested item is limited to the items that exist.
    const int index = std::clamp(item, 0, static_cast<int>(items.size()) - 1);
    scaleButtons_->button(index)->setChecked(true);
}

void TdncForm::ScaleRadioGrpClick(int itemIndex)
{
    // Range clicks have an effect only with Q control on.
    if (!options_.Flag(Opt::QEnabled))
        return;
    double amplitude = 0.0;
    ParseNumber(edit4_->text(), amplitude);
    const int range = DncRangeOfItem(itemIndex, static_cast<int>(scaleButtons_->buttons().size()));
    if (MainIni)
        MainIni->WriteInteger(Dnc, "AmplRadio", itemIndex);
    // The group turns red when the range call returns true, and stays red until SetOutputRange
    // rebuilds the group.
    if (io_.SetAmplitudeRange(range, amplitude)) {
        QPalette red = scaleRadioGrp_->palette();
        red.setColor(QPalette::Window, Qt::red);
        scaleRadioGrp_->setPalette(red);
    }
    emit qGainScaleChanged();
}

void TdncForm::UpdateBandwidthControls()
{
    // Bandwidth off hides the filter boxes and applies time constant index 0 with no roll-off
    // chosen.
    if (!redBandwidthButton_->isChecked()) {
        comboBox2_->hide();
        comboBox3_->hide();
        comboBox2_->setCurrentIndex(0);
        comboBox3_->setCurrentIndex(-1);
        FilterBoxChange();
    }
    // The noise measurement's button keeps the drive off.
    if (speedButton2_->isChecked())
        return;
    edit4_->setEnabled(true);
    edit4_->setText(MainIni ? MainIni->ReadString(Dnc, "Ampl", "1") : QString("1"));
    Edit4KeyPress(EditKey::Enter);
}

void TdncForm::RedBandwidthButtonClick()
{
    UpdateBandwidthControls();
    const bool down = redBandwidthButton_->isChecked();
    if (down) {
        // Bandwidth on restores the stored time constant and roll-off (a negative roll-off reads
        // as 0) and applies them.
        comboBox2_->setCurrentIndex(MainIni ? MainIni->ReadInteger(Dnc, "Tau", 0) : 0);
        comboBox3_->setCurrentIndex(std::max(0, MainIni ? MainIni->ReadInteger(Dnc, "RollOff", 0) : 0));
        comboBox2_->show();
        comboBox3_->show();
        FilterBoxChange();
    }
    if (MainIni)
        MainIni->WriteBool(Dnc, "RedBandwidth", down);
}

bool TdncForm::FilterChoice(int& timeConstant, int& rollOff) const
{
    timeConstant = comboBox2_->currentIndex();
    rollOff = comboBox3_->currentIndex();
    return true;
}

void TdncForm::FilterBoxChange()
{
    const int tau = comboBox2_->currentIndex();
    const int rollOff = comboBox3_->currentIndex();
    if (redBandwidthButton_->isChecked() && MainIni) {
        MainIni->WriteInteger(Dnc, "Tau", tau);
        MainIni->WriteInteger(Dnc, "RollOff", rollOff);
    }
    // The same choice goes to lock-in filters 6 and 7.
    io_.SetLockInFilter(6, tau, rollOff);
    io_.SetLockInFilter(7, tau, rollOff);
    // TimeConstant feeds the settle counts, the filter time of the peak judgement and the choice
    // to process events between reads.
    if (!DncTimeConstantOf(tau, TimeConstant))
        ShowMessage(MsgKind::Information, "Tau not supported!");
}

void TdncForm::ApplySyncFilter()
{
    const bool on = options_.Flag(Opt::SyncFilter);
    const bool stored = options_.Stored(Opt::SyncPeriode);
    // An unstored sync period is passed as 0, with the stored flag telling DncSyncPeriod so.
    const int32_t period = stored ? options_.Integer(Opt::SyncPeriode) : 0;
    io_.SetLockInGain(DncSyncPeriod(on, period, stored, LockInState.DriveFrequency));
    UpdateChannelScales();
}

void TdncForm::SpeakerButtonClick()
{
    options_.WriteBool(Opt::BeepOnOverload, speakerButton_->isChecked(), this);
}

void TdncForm::DncStatusChanged(bool overload, bool qClip, bool showWindow)
{
    QPalette p = inputGroup_->palette();
    // Overload turns the input group red, and a later status without overload gives it the default
    // window colour back.
    p.setColor(QPalette::Window, overload ? QColor(Qt::red) : QPalette().color(QPalette::Window));
    inputGroup_->setPalette(p);
    clipPanel_->setVisible(qClip);
    // The window brings itself up on request unless it is already the active window.
    if (showWindow && !isActiveWindow())
        show();
}

// ---- options ----------------------------------------------------------------------------------------

void TdncForm::OptionChanged(TDncOptions::Key key, QObject* by)
{
    // The tool's own writes need nothing more; the others' take effect as
    // their controls on the options window ask. The rest is read where it is used.
    if (by == this)
        return;
    switch (key) {
    case Opt::Harmonic:
    case Opt::Phase:
    case Opt::Ac:
    case Opt::SyncFilter:
        // They reach the lock-in at once: a running acquisition ends first.
        EndRunFor(key == Opt::Harmonic ? "harmonic"
                  : key == Opt::Phase  ? "phase"
                  : key == Opt::Ac     ? "input coupling"
                                       : "sync filter");
        ApplyOptions();
        break;
    case Opt::DataPoints:
    case Opt::Average:
    case Opt::ContAverage:
    case Opt::History:
        NoteNextRun(key == Opt::DataPoints ? "point count"
                    : key == Opt::Average  ? "average"
                    : key == Opt::History  ? "history depth"
                                           : "running mean");
        ApplyOptions();
        break;
    case Opt::All: // the options window shows what is stored
    case Opt::ScaleY:
    case Opt::Popup0:
        ApplyOptions();
        break;
    case Opt::Vector:
    case Opt::ShowPhase:
    case Opt::FitShoWidth:
    case Opt::FitShoColor:
        DrawSpectrum();
        break;
    // The error labels belong to the fit-always display, so they go before the redraw decides
    // again.
    case Opt::FitShoAlways:
        HideFitLabels();
        DrawSpectrum();
        break;
    case Opt::AutoTuneOn:
        UpdateScanGlyph();
        break;
    case Opt::QEnabled:
        QControlChanged();
        break;
    default:
        break;
    }
}

void TdncForm::ApplyOptions()
{
    AverageReads = std::max(0, static_cast<int>(options_.Number(Opt::Average)));
    const int points = ClampDataPoints(static_cast<int>(options_.Number(Opt::DataPoints)));
    const int depth = ClampHistoryDepth(static_cast<int>(options_.Number(Opt::History)));
    if (Acquiring()) {
        deferredSize_ = std::make_pair(points, depth);
    } else {
        // What the options say now replaces a size left waiting by the last sweep.
        deferredSize_.reset();
        // With the point count unchanged and curves present, only the depth changes and the curves
        // stay; any other change reallocates and clears the record.
        if (points == DataPoints && !Curves.Empty()) {
            HistoryDepth = depth;
            Curves.SetDepth(depth);
        } else {
            SetSweepSize(points, depth);
        }
    }
    // While acquiring, DataPoints is unchanged, so PointShift stays that of the running sweep.
    PointShift = DncPointShift(DataPoints);
    recent_.Items[0] = options_.Text(Opt::Popup0);
    rangeActions_[0]->setText(recent_.Items[0]);
    const int harmonic = static_cast<int>(options_.Number(Opt::Harmonic));
    const double phase = options_.Number(Opt::Phase);
    // The harmonic is written back limited to 1..15, with `this` as the origin so no second change
    // follows.
    options_.WriteInteger(Opt::Harmonic, std::clamp(harmonic, 1, 15), this);
    ContAverageCount = static_cast<int32_t>(options_.Number(Opt::ContAverage));
    // A sweep that runs on keeps the lock-in as it started it; its end applies these.
    if (!Acquiring() || AbortRequested) {
        io_.SetLockInPhase(harmonic, phase);
        io_.SetControlBits(InputAcBit, options_.Flag(Opt::Ac) ? InputAcBit : 0);
        ApplySyncFilter();
    }
    UpdateScanGlyph();
}

void TdncForm::HideFitLabels()
{
    mathErrLabel_->hide();
    noiseErrLabel_->hide();
}

void TdncForm::UpdateScanGlyph()
{
    const bool autoTune = options_.Flag(Opt::AutoTuneOn);
    scanButton_->setText(autoTune ? "auto tune" : "acquire");
    scanButton_->setIcon(TuneGlyph(autoTune));
    scanButton_->setProperty("Glyph", autoTune ? "AUTOTUNEICON" : "TUNEICON");
    // Auto tune loops by itself, so repeat is released and disabled while it is on.
    if (autoTune)
        repeatButton_->setChecked(false);
    repeatButton_->setEnabled(!autoTune);
}

void TdncForm::QControlChanged()
{
    const bool shown = options_.Flag(Opt::QEnabled) || MicroscopeState.FeedbackMode == FeedbackNcAFMPLL;
    scaleRadioGrp_->setVisible(shown);
    // The drive is re-applied whenever the range group is shown, so it runs through a range.
    if (shown)
        Edit4KeyPress(EditKey::Enter);
}

QMetaObject::Connection TdncForm::WhenAcquisitionEnds(QObject* context, std::function<void()> f)
{
    // A single-shot connection: f runs at the next acquisitionEnded only, and not at all once
    // `context` is gone.
    return connect(this, &TdncForm::acquisitionEnded, context, std::move(f), Qt::SingleShotConnection);
}

QString TdncForm::AskSpectrumSaveName(const QString& filter, const QString& directory, const QString& name)
{
    return AskSaveName ? AskSaveName(filter, directory, name) : QString();
}

void TdncForm::SpeedButton1Click()
{
    emit optionsAsked();
}

// ---- auto tune ------------------------------------------------------------------------------------

void TdncForm::AutoTunePrepare()
{
    // The range comes from the auto-tune options, and the previous range is kept for
    // AutoTuneFinish to fall back on after a math error.
    autoTuning_ = true;
    RangeStart = options_.Number(Opt::AutoTuneStartF);
    RangeStop = options_.Number(Opt::AutoTuneStopF);
    PreviousRangeStart = RangeStart;
    PreviousRangeStop = RangeStop;
    ShowFrequencies();
    savedContAverage_ = static_cast<int32_t>(options_.Number(Opt::ContAverage));
    // The running mean is saved and switched off for the tuning runs; AutoTuneFinish writes it
    // back.
    options_.WriteInteger(Opt::ContAverage, -1, this);
    // Q control is zeroed while tuning so the sweep sees the free resonance; AutoTuneFinish
    // restores the gain and delay.
    if (options_.Flag(Opt::QEnabled)) {
        savedQGain_ = LockInState.QControlGain;
        savedQDelay_ = LockInState.QControlDelay;
        LockInState.QControlGain = 0;
        LockInState.QControlDelay = 0;
        io_.SetPhaseShifter(0, 0, LockInState.DriveFrequency);
    }
}

bool TdncForm::AutoTuneNarrowing()
{
    // Without a peak inside the range there is nothing to narrow onto.
    if (Fit.MathError || Fit.NoiseError || PeakVerdict() == TPeakVerdict::NoPeak) {
        AbortRequested = true;
        return false;
    }
    PreviousRangeStart = RangeStart;
    PreviousRangeStop = RangeStop;
    TAutoTuneSettings s;
    s.StartF = options_.Number(Opt::AutoTuneStartF);
    s.StopF = options_.Number(Opt::AutoTuneStopF);
    s.Step = options_.Number(Opt::AutoTuneStep);
    s.Offset = options_.Number(Opt::AutoTuneOffset);
    // The range shrinks threefold around the fitted peak. It is done once the range is narrower
    // than Step × f0 / Q; for example, Step 5, f0 21000 Hz and Q 200 give 525 Hz.
    const TAutoTuneStep step =
        AutoTuneNarrow(RangeStart, RangeStop, Fit.FitPeakFrequency, Fit.FitQ, Fit.PeakIndex, SweepStep, SweepStart, s);
    if (!step.Done) {
        RangeStart = step.Start;
        RangeStop = step.Stop;
        ShowFrequencies();
    }
    // Auto phase runs after every narrowing step when the AutoPhase option is exactly 1.
    if (static_cast<int>(options_.Number(Opt::AutoPhase)) == 1)
        AutoPhase();
    return step.Done;
}

void TdncForm::AutoTuneFinish()
{
    autoTuning_ = false;
    const bool mathError = Fit.MathError;
    // Applies the use edit's text, which DrawSpectrum's ShowFrequencies filled with the tuned
    // frequency, through the normal edit path.
    EditKeyPress(3, EditKey::Enter);
    const int mode = MicroscopeState.FeedbackMode;
    int column = 0;
    // An operating frequency outside the swept points has no curve value to carry over.
    if (!mathError && RecordComplete() && DisplayScale && DisplayScale->Scale > 0.0 && EnterInScanPara &&
        mode >= FeedbackNcAFMR &&
        AutoTuneColumn(OperatingFrequency, SweepStart, SweepStep, DataPoints, PointShift, column)) {
        double v = 0.0;
        const TFeedbackSet& set =
            MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(ValidFeedbackMode(mode)))];
        if (mode == FeedbackNcAFMR) {
            const TFeedbackSet& four =
                MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(FeedbackNcAFMR))];
            // In R mode the carried value is the R set-point per cent of the curve at the
            // operating column.
            const int point = std::clamp(column << PointShift, 0, Curves.DataPoints());
            v = four.Setpoint / 100.0 * Curves.Newest()[static_cast<size_t>(point)];
        } else if (mode == FeedbackNcAFMX) {
            v = set.Setpoint;
        } else {
            v = MicroscopeState.AmplSetpoint;
        }
        // The value is turned into an image row, and SetSetpointFromSpectrum turns it back. For
        // example, offset 0, scale 400 and value 0.4 give 256 − 160 = row 96.
        const int row =
            256 - static_cast<int>(std::clamp(Round((v - DisplayScale->Offset) * DisplayScale->Scale), -1.0e6, 1.0e6));
        SetSetpointFromSpectrum(column, row);
    }
    noiseErrLabel_->setVisible(Fit.NoiseError);
    // After a math error the range before the last narrowing is restored and one more acquisition
    // is queued on it.
    if (mathError) {
        ShowMessage(MsgKind::Information, "Math Error while fitting SHO!");
        RangeStart = PreviousRangeStart;
        RangeStop = PreviousRangeStop;
        ShowFrequencies();
        ++pendingAcquisitions_;
    }
    // Restoring Q control also queues an acquisition, so a curve with Q control on follows the
    // tuning.
    if (options_.Flag(Opt::QEnabled)) {
        LockInState.QControlGain = savedQGain_;
        LockInState.QControlDelay = savedQDelay_;
        io_.SetPhaseShifter(savedQGain_, savedQDelay_, LockInState.DriveFrequency);
        ++pendingAcquisitions_;
    }
    options_.WriteInteger(Opt::ContAverage, savedContAverage_, this);
}

// ---- thermal-noise spectrum ----------------------------------------------------------------------

void TdncForm::SpeedButton2Click()
{
    // Called first: with the noise button down it leaves the drive off rather than restoring the
    // stored one.
    UpdateBandwidthControls();
    const bool qEnabled = options_.Flag(Opt::QEnabled);
    const int items = static_cast<int>(scaleButtons_->buttons().size());
    if (speedButton2_->isChecked()) {
        edit4_->setEnabled(false);
        savedDriveAmplitude_ = LockInState.DriveAmplitude;
        edit4_->setText("0.0");
        if (qEnabled) {
            // The range is remembered by its distance from the last item. For example, 4 items
            // with item 3 checked store 2, and turning noise off with 4 items restores item 4 + 2
            // − 3 = 3.
            savedRangeOffset_ = scaleButtons_->checkedId() - items + 3;
            SetOutputRange(2, 0.0);
        } else {
            io_.SetDriveAmplitude(0.0);
        }
    } else {
        edit4_->setEnabled(true);
        if (qEnabled)
            SetOutputRange(items + savedRangeOffset_ - 3, savedDriveAmplitude_);
        else
            io_.SetDriveAmplitude(savedDriveAmplitude_);
        edit4_->setText(FixedPointText(LockInState.DriveAmplitude, 15, 4));
    }
}

void TdncForm::StartNoiseSpectrum()
{
    Acquisition& a = *acquisition_;
    const int x = MainIni ? MainIni->ReadInteger(Dnc, "ChannelX", DefaultNoiseX) : DefaultNoiseX;
    const int y = MainIni ? MainIni->ReadInteger(Dnc, "ChannelY", DefaultNoiseY) : DefaultNoiseY;
    NoiseDone = false;
    io_.SetDriveAmplitude(0.0);
    // The decimation follows the span and also sets the scope period for the frames.
    a.Decimation = NoiseDecimation(SweepStop - SweepStart);
    DncScopePeriod = a.Decimation;
    DncScopeChannels = {NoiseFillAddress, NoiseReadAddress(x, DefaultNoiseX), NoiseReadAddress(y, DefaultNoiseY),
                        NoiseFillAddress};
    // Buffer counts 1..3 start at 0 so NoiseWaitStep waits for a fresh frame.
    for (size_t b = 1; b <= 3; ++b)
        OsziBuffers[b].Count = 0;
    a.NoiseWaiting = true;
    a.NoiseClock.start();
    // The device window's buffer poll (100 ms) brings the frames; each one is looked at here.
    a.NoiseFrames = connect(&io_, &TInOutForm::noiseFrame, this, &TdncForm::NoiseSpectrumReady);
    // The noise flag is set before the scope is reconfigured, so the new configuration takes noise
    // frames.
    OsziFlags.fetch_or(OsziNoiseMeasurement);
    io_.ConfigOsziAcquisition();
}

void TdncForm::NoiseSpectrumReady()
{
    // Frames outside this acquisition's wait are ignored.
    if (!acquisition_ || !acquisition_->Noise || !acquisition_->NoiseWaiting)
        return;
    Acquisition& a = *acquisition_;
    // NoiseWaitStep weighs the frame count, the abort flag, the elapsed seconds and the
    // decimation; any state other than Waiting ends the acquisition below.
    const NoiseWaitState state =
        NoiseWaitStep(OsziBuffers[1].Count, AbortRequested, a.NoiseClock.elapsed() / 1000.0, a.Decimation);
    if (state == NoiseWaitState::Waiting)
        return;
    if (state == NoiseWaitState::Ready) {
        std::array<double, NoiseSamples> magnitudes{};
        // An FFT or correction failure is reported, and the spectrum is still processed and
        // mapped.
        if (!ComputeNoiseFft(OsziBuffers[1].Samples, OsziBuffers[2].Samples, magnitudes))
            ShowMessage(MsgKind::Information, "Error in FFT!");
        FillRemovedMean(magnitudes);
        if (!ComputeAmplitudeCorrection(magnitudes, a.Decimation, NoiseSpectrum))
            ShowMessage(MsgKind::Information, "Error in AmplCorr!");
        TNoiseMapping m;
        m.SweepStart = SweepStart;
        m.SweepStop = SweepStop;
        m.SweepStep = SweepStep;
        m.DataPoints = DataPoints;
        m.Decimation = a.Decimation;
        m.Factor = amplitude_.Factor;
        m.ContAverage = ContAverageCount;
        // The spectrum is mapped onto the sweep's points with the channel factor and the
        // running-mean count, so it is stored like a swept curve.
        MapNoiseSpectrum(NoiseSpectrum, m, Curves);
        NoiseDone = true;
        // NoiseDone is set before the frequency is applied; FinishAcquisition reads it to count
        // DataPoints + 1 stored points.
        ApplyOperatingFrequency();
    }
    FinishAcquisition();
}

void TdncForm::EndNoiseWait()
{
    // Runs once per measurement: NoiseWaiting guards it against the second call from
    // FinishAcquisition or FormDestroy.
    if (!acquisition_ || !acquisition_->NoiseWaiting)
        return;
    acquisition_->NoiseWaiting = false;
    disconnect(acquisition_->NoiseFrames);
    // The measurement stops taking frames, whichever way it ended.
    OsziFlags.fetch_and(OsziThreeTrace);
    for (size_t b = 1; b <= 3; ++b)
        OsziBuffers[b].Count = 1;
    io_.ConfigOsziAcquisition();
}

// ---- export -----------------------------------------------------------------------------------------

void TdncForm::EnableSaving(bool on)
{
    saveButton_->setEnabled(on);
    saveAsButton_->setEnabled(on);
    buttonCopy_->setEnabled(on);
}

void TdncForm::SaveSpectrum(const QString& name)
{
    const QString ext = options_.Text(Opt::SaveExt);
    const bool numbered = options_.Flag(Opt::SaveNumbered);
    int next = static_cast<int>(options_.Number(Opt::NextNumber));
    // The file name is built from the local path, the extension, the numbered flag and the next
    // number.
    const QString full = DncSaveFileName(DncLocalPath(name), ext, numbered, next);
    // A number is used up by a written file or one already there, never by a failed write.
    const auto useNumber = [&] {
        if (numbered)
            options_.WriteInteger(Opt::NextNumber, next, this);
    };
    const bool dirExists = QFileInfo(full).absoluteDir().exists();
    // An existing file is never overwritten and a missing directory is not created; both open the
    // save dialog, and an existing numbered name uses its number up so the next try moves on.
    if (!dirExists || QFileInfo::exists(full)) {
        if (dirExists)
            useNumber();
        ShowMessage(MsgKind::Information, dirExists ? "File already exists!" : "Directory does not exist!");
        ItemSaveClick();
        return;
    }
    TDncExportColumns c;
    c.XAxis = options_.Flag(Opt::XAxis);
    c.Phase = options_.Flag(Opt::SavePhase);
    c.Delimiter = SaveDelimiter(static_cast<int>(options_.Number(Opt::DelimiterSave)));
    c.WithComment = options_.Flag(Opt::SaveComment);
    c.Comment = options_.Text(Opt::Comment);
    int error = 0;
    const DncSaveResult r =
        WriteDncExport(full, DncExportText(Curves, RecordRows(), SweepStep, SweepStart, c), &error);
    if (r == DncSaveResult::Exists) {
        // Created by someone else since the check: still never overwritten.
        useNumber();
        ShowMessage(MsgKind::Information, "File already exists!");
        ItemSaveClick();
    } else if (r != DncSaveResult::Saved) {
        ShowMessage(MsgKind::Warning, WithCause("File access error!", error));
    } else {
        useNumber();
        // The last name is stored in quotes.
        options_.WriteText(Opt::LastSaveName, "\"" + full + "\"", this);
    }
}

void TdncForm::ItemSaveClick()
{
    // Limits how deep save dialogs nest through SaveSpectrum's existing-file path.
    if (saveDialogDepth_ >= MaxSaveDialogs) {
        ShowMessage(MsgKind::Warning, "File not saved!");
        return;
    }
    const QString ext = options_.Text(Opt::SaveExt);
    const QString local = DncLocalPath(options_.Text(Opt::SaveName));
    const QString chosen = AskSaveName ? AskSaveName("spectra (*." + ext + ")|*." + ext, QFileInfo(local).path(),
                                                     QFileInfo(local).fileName() + "." + ext)
                                       : QString();
    if (chosen.isEmpty()) {
        ShowMessage(MsgKind::Warning, "File not saved!");
        return;
    }
    // The text after the last dot counts as the extension only when that dot follows the last
    // slash. For example, "/data/run.txt" gives "txt" and "/data/run", while "/data.v1/run" has
    // none.
    const int dot = chosen.lastIndexOf('.');
    const int slash = chosen.lastIndexOf('/');
    const bool hasExt = dot > slash;
    const QString newExt = hasExt ? chosen.mid(dot + 1) : QString();
    const QString base = hasExt ? chosen.left(dot) : chosen;
    options_.WriteText(Opt::SaveExt, newExt, this);
    options_.WriteText(Opt::SaveName, base, this);
    // A newly chosen name restarts numbering at 1.
    options_.WriteInteger(Opt::NextNumber, 1, this);
    ++saveDialogDepth_;
    SaveSpectrum(base);
    --saveDialogDepth_;
}

void TdncForm::SaveButtonClick(bool shift)
{
    if (shift) {
        const bool on = !options_.Flag(Opt::AutoSave);
        options_.WriteInteger(Opt::AutoSave, on ? 1 : 0, this);
        saveButton_->setChecked(on);
        return;
    }
    // A plain click turns auto save off and saves the current record once.
    options_.WriteInteger(Opt::AutoSave, 0, this);
    saveButton_->setChecked(false);
    SaveSpectrum(options_.Text(Opt::SaveName));
}

void TdncForm::CopytoClipboard1Click()
{
    const QString delimiter = SaveDelimiter(static_cast<int>(options_.Number(Opt::DelimiterSave)));
    // Copies the measured rows, as they would be saved, with the save delimiter.
    QGuiApplication::clipboard()->setText(DncClipboardText(Curves, RecordRows(), SweepStep, SweepStart, delimiter));
}

void TdncForm::AutoPhase()
{
    // The device window wrote the phase taken into the settings itself.
    io_.DncAutoPhase();
    // Tells the other listeners of the phase option that it changed, with `this` as the origin so
    // this window does not act on it again.
    options_.Announce(Opt::Phase, this);
}

} // namespace qvt
