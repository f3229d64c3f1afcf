/*
 * Builds the lock-in options window: six tabbed pages whose controls read and write the resonance
 * tool's shared TDncOptions, plus a Q page that also drives the controller's phase shifter through
 * TInOutForm and LockInState. Build creates the controls, and later code finds them by object
 * name, so FormCreate must run after Build; it fills the controls inside one options batch while
 * creating_ mutes change handlers. Every write names this form as its author, so OptionChanged
 * skips those echoes and mirrors only a few keys written elsewhere. A spectrum at a Q change is
 * requested from IDncTool and flagged by qSpectrumRunning_ until the acquisition ends.
 */
#include "lockin/LockInOptionForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "lockin/DncExport.h"
#include "lockin/DncPlot.h"
#include "lockin/LockInOptions.h"
#include "widgets/DelimiterBox.h"
#include "widgets/KeepRoom.h"
#include "widgets/NumericEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>

namespace qvt {

// Set by the constructor and cleared by the destructor only while it still points at that form, so
// destroying an older form cannot clear a newer one's entry.
TLockInOptionForm* LockInOptionForm = nullptr;

namespace {
using Opt = TDncOptions;
// Index into ChannelTable whose scale and unit ShowQGain uses for the drive side of the gain text.
constexpr int DriveSlot = 10; // the drive amplitude output
// Used when the ini gives no channel or gives a slot that IsValidSlot rejects.
constexpr int DefaultAmplitudeSlot = 12;
// Item texts are parsed with toInt when chosen and matched with setCurrentText in FormCreate, so
// they must stay plain numbers.
const char* const DataPointItems[] = {"256", "512", "1024", "2048", "4096"};
// The chosen index is what gets stored as the delimiter option, so the order of these items is the
// stored meaning.
const char* const DelimiterItems[] = {"none", "TAB", "space", ",", "."};
} // namespace

// The delay circle: the pointer's angle around the centre sets the delay.
class TQDelayImage : public QWidget {
public:
    // The fixed size matters because paintEvent and QDelayMouse both take half the width and
    // height as the circle's centre.
    TQDelayImage(TLockInOptionForm& form, QWidget* parent) : QWidget(parent), form_(form)
    {
        setObjectName("QDelayImage");
        setFixedSize(140, 140);
    }
    // Degrees shown by the pointer; DrawQDelay and FormCreate set it, and only paintEvent reads
    // it.
    int Angle = 10;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), palette().color(QPalette::Button));
        const QPoint c(width() / 2, height() / 2);
        p.setPen(Qt::white);
        p.drawEllipse(c, 60, 60);
        p.setPen(QPen(Qt::black, 1, Qt::DotLine));
        p.drawLine(0, c.y(), width(), c.y());
        p.drawLine(c.x(), 0, c.x(), height());
        // Offsets of the pointer's end from the centre, filled by QDelayRadius from Angle.
        int dx = 0, dy = 0;
        QDelayRadius(Angle, dx, dy);
        p.setPen(QPen(Qt::red, 2));
        p.drawLine(c, c + QPoint(dx, dy));
    }
    // Press and drag update the delay without a spectrum; only the release passes true, which asks
    // for one.
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            form_.QDelayMouse(e->position().toPoint().x(), e->position().toPoint().y(), false);
    }
    // buttons() gives the buttons held during a move, where button() would report none.
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (e->buttons() & Qt::LeftButton)
            form_.QDelayMouse(e->position().toPoint().x(), e->position().toPoint().y(), false);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            form_.QDelayMouse(e->position().toPoint().x(), e->position().toPoint().y(), true);
    }

private:
    TLockInOptionForm& form_;
};

// Qt::Window makes the form a window of its own despite the parent. The controls exist after
// Build, but they get their values only when FormCreate runs.
TLockInOptionForm::TLockInOptionForm(IDncTool& dnc, TDncOptions& options, TInOutForm& io, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), dnc_(dnc), options_(options), io_(io)
{
    setObjectName("LockInOptionForm");
    setWindowTitle("LockIn Options");
    LockInOptionForm = this;
    Build();
    connect(&options_, &TDncOptions::changed, this, &TLockInOptionForm::OptionChanged);
}

TLockInOptionForm::~TLockInOptionForm()
{
    if (LockInOptionForm == this)
        LockInOptionForm = nullptr;
}

// These lookups return null for an unknown name and callers use the result directly, so the names
// here must match those given in Build.
TNumericEdit* TLockInOptionForm::Edit(const QString& name) const
{
    return findChild<TNumericEdit*>(name);
}

QCheckBox* TLockInOptionForm::Check(const QString& name) const
{
    return findChild<QCheckBox*>(name);
}

QComboBox* TLockInOptionForm::Combo(const QString& name) const
{
    return findChild<QComboBox*>(name);
}

QLabel* TLockInOptionForm::Label(const QString& name) const
{
    return findChild<QLabel*>(name);
}

// ---- building ---------------------------------------------------------------------------------

void TLockInOptionForm::Build()
{
    auto* top = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    pages_->setObjectName("Pages");
    // The tab order fixes the indexes: ApplyGates hides index 2 and ShowQGain tests index 2, so
    // the Q page must stay third.
    pages_->addTab(BuildAcquirePage(), "Acquire");
    pages_->addTab(BuildViewPage(), "View");
    pages_->addTab(BuildQPage(), "Q");
    pages_->addTab(BuildFitPage(), "Fit");
    pages_->addTab(BuildAutoPage(), "Auto");
    pages_->addTab(BuildSavePage(), "Save");
    // The current tab is stored on every switch, and FormCreate restores it from the option.
    connect(pages_, &QTabWidget::currentChanged, this,
            [this](int index) { options_.WriteInteger(Opt::ActiveTab, index, this); });
    top->addWidget(pages_);
    auto* cancel = new QPushButton("Close", this);
    cancel->setObjectName("CancelBtn");
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    top->addWidget(cancel, 0, Qt::AlignRight);
}

namespace {
// TNumericEdit takes its object name in its constructor, which is how Edit() finds it later.
TNumericEdit* AddEdit(QFormLayout* form, QWidget* page, const char* name, const QString& caption)
{
    auto* edit = new TNumericEdit(name, page);
    form->addRow(caption, edit);
    return edit;
}

// The check box carries its own caption and fills the whole form row.
QCheckBox* AddCheck(QFormLayout* form, QWidget* page, const char* name, const QString& caption)
{
    auto* box = new QCheckBox(caption, page);
    box->setObjectName(name);
    form->addRow(box);
    return box;
}
} // namespace

void TLockInOptionForm::WriteCheck(QCheckBox* box, TDncOptions::Key key)
{
    // clicked is emitted only for user clicks and click(), not for setChecked, so filling the
    // boxes in FormCreate writes nothing back.
    connect(box, &QCheckBox::clicked, this, [this, box, key] { options_.WriteBool(key, box->isChecked(), this); });
}

QWidget* TLockInOptionForm::BuildAcquirePage()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    auto* points = new QComboBox(page);
    points->setObjectName("ComboBoxDataPoints");
    for (const char* item : DataPointItems)
        points->addItem(item);
    form->addRow("data points", points);
    // activated fires only when the user picks an item, so setting the text programmatically does
    // not store it again.
    connect(points, &QComboBox::activated, this, &TLockInOptionForm::ComboBoxDataPointsChange);
    AddEdit(form, page, "EditAverage", "average")->OnKey = [this](EditKey k) { EditAverageKeyPress(k); };
    QCheckBox* contin = AddCheck(form, page, "CheckBoxContin", "averaging");
    connect(contin, &QCheckBox::clicked, this,
            [this, contin] { options_.WriteInteger(Opt::ContAverage, contin->isChecked() ? 0 : -1, this); });
    WriteCheck(AddCheck(form, page, "CheckBoxWobbel", "wobbel"), Opt::Wobbel);
    // Left empty here; ApplyGates fills it with the harmonics the controller allows.
    auto* harmonic = new QComboBox(page);
    harmonic->setObjectName("ComboBoxHarmonic");
    form->addRow("harmonic", harmonic);
    connect(harmonic, &QComboBox::activated, this, &TLockInOptionForm::ComboBoxHarmonicChange);
    AddEdit(form, page, "EditPhase", "phase")->OnKey = [this](EditKey k) { EditPhaseKeyPress(k); };
    QCheckBox* autoPhase = AddCheck(form, page, "CheckBox1", QString::fromUtf8("Auto 0\u00B0"));
    connect(autoPhase, &QCheckBox::clicked, this, &TLockInOptionForm::CheckBox1Click);
    WriteCheck(AddCheck(form, page, "CheckBoxACDC", "Input AC"), Opt::Ac);
    WriteCheck(AddCheck(form, page, "CheckBox2", "Sync. Filter"), Opt::SyncFilter);
    return page;
}

QWidget* TLockInOptionForm::BuildViewPage()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    // The entered depth goes through ClampOptionHistory and is shown as it was limited.
    AddEdit(form, page, "EditHistory", "History Depth")->OnKey = [this](EditKey k) { EditHistoryChange(k); };
    WriteCheck(AddCheck(form, page, "CheckBoxVectors", "Draw Lines"), Opt::Vector);
    WriteCheck(AddCheck(form, page, "CheckBoxWarning", "Show Warning on Mismatched Setting"), Opt::ShowWarning);
    WriteCheck(AddCheck(form, page, "CheckBoxPhase", "Show Phase"), Opt::ShowPhase);
    // Stored as the ScaleY option; FormCreate resets both the option and this text to 0.
    TNumericEdit* scale = AddEdit(form, page, "Edit1", "Scale Y-Axis");
    scale->setToolTip("0 = off");
    scale->OnKey = [this](EditKey k) { Edit1KeyPress(k); };
    // Accepted on Enter only if the text contains a '-', as in the hint.
    TNumericEdit* range = AddEdit(form, page, "EditFRange", "max. Frequency Range");
    range->setToolTip("100k-500k");
    range->OnKey = [this](EditKey k) { EditFRangeChange(k); };
    return page;
}

QWidget* TLockInOptionForm::BuildQPage()
{
    auto* page = new QWidget(this);
    auto* box = new QVBoxLayout(page);
    auto* change = new QCheckBox("Change Q", page);
    change->setObjectName("CheckBox3");
    connect(change, &QCheckBox::clicked, this, &TLockInOptionForm::CheckBox3Click);
    box->addWidget(change);
    auto* gain = new QLabel("Gain: 0", page);
    gain->setObjectName("Label14");
    box->addWidget(gain);
    trackBar1_ = new QSlider(Qt::Horizontal, page);
    trackBar1_->setObjectName("TrackBar1");
    // ShowQGain uses value / maximum, so the gain text scales with this range.
    trackBar1_->setRange(0, QTrackBarMax);
    connect(trackBar1_, &QSlider::valueChanged, this, &TLockInOptionForm::TrackBar1Change);
    box->addWidget(trackBar1_);
    auto* base = new QLabel(page);
    base->setObjectName("Label15");
    box->addWidget(base);
    auto* delay = new QLabel(QString::fromUtf8("Delay: 0\u00B0"), page);
    delay->setObjectName("QDelayLabel");
    box->addWidget(delay);
    // The circle gets the form so its mouse events can call QDelayMouse.
    qDelayImage_ = new TQDelayImage(*this, page);
    box->addWidget(qDelayImage_);
    auto* autoDelay = new QPushButton("auto", page);
    autoDelay->setObjectName("AutoQDelayBtn");
    // Created hidden and disabled; its handler remains wired if it is ever shown.
    autoDelay->hide();
    autoDelay->setEnabled(false);
    connect(autoDelay, &QPushButton::clicked, this, [this] {
        // Copies the phase option, rounded, into the delay; DrawQDelay then stores it and sends it
        // to the phase shifter.
        LockInState.QControlDelay = Round(options_.Number(Opt::Phase));
        DrawQDelay();
        SpectrumAtChange();
    });
    box->addWidget(autoDelay);
    auto* atChange = new QCheckBox("Spectrum at Change", page);
    atChange->setObjectName("CheckBox4");
    connect(atChange, &QCheckBox::clicked, this,
            [this, atChange] { options_.WriteBool(Opt::QSpecAtChange, atChange->isChecked(), this); });
    box->addWidget(atChange);
    auto* toggle = new QPushButton("Spectrum at Change", page);
    toggle->setObjectName("Label26");
    toggle->setFlat(true);
    // click() emits clicked, so this flat button also runs the lambda above and writes the option.
    connect(toggle, &QPushButton::clicked, atChange, &QCheckBox::click);
    box->addWidget(toggle);
    box->addStretch();
    return page;
}

QWidget* TLockInOptionForm::BuildFitPage()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    QCheckBox* fit = AddCheck(form, page, "fitSHOalwaysCheck", "Fit SHO always");
    connect(fit, &QCheckBox::clicked, this, &TLockInOptionForm::FitShoAlwaysCheckClick);
    fitWidth_ = new QSpinBox(page);
    fitWidth_->setObjectName("FitWidthEdit");
    fitWidth_->setRange(1, 10);
    form->addRow("line width", fitWidth_);
    // valueChanged fires on setValue too, so creating_ stops FormCreate's fill from writing the
    // width back.
    connect(fitWidth_, &QSpinBox::valueChanged, this, [this](int v) {
        if (creating_)
            return;
        options_.WriteInteger(Opt::FitShoWidth, v, this);
    });
    auto* color = new QComboBox(page);
    color->setObjectName("FitColorClrBox");
    // The swatches carry no text, so the item index alone identifies the colour and is what gets
    // stored.
    for (size_t k = 0; k < DncFitColors.size(); ++k) {
        QPixmap swatch(16, 12);
        swatch.fill(DncColorFromBgr(DncFitColors[k]));
        color->addItem(QIcon(swatch), QString());
    }
    form->addRow("colour", color);
    connect(color, &QComboBox::activated, this,
            [this](int index) { options_.WriteInteger(Opt::FitShoColor, index, this); });
    return page;
}

QWidget* TLockInOptionForm::BuildAutoPage()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    QCheckBox* on = AddCheck(form, page, "AutoTuneon", "AutoTune On");
    connect(on, &QCheckBox::clicked, this, &TLockInOptionForm::AutoTuneonClick);
    // The index i links name, caption and unit button; AutoEditKeyPress repeats the same names in
    // the same order.
    const char* names[4] = {"StartAutoEdit", "StopAutoEdit", "StepAutoEdit", "OffsetAutoEdit"};
    const char* captions[4] = {"start", "stop", "iter. until Range <", "Opt. Frequency = fPeak -"};
    for (int i = 0; i < 4; ++i) {
        auto* row = new QHBoxLayout;
        auto* edit = new TNumericEdit(names[i], page);
        // Each edit captures its own index, so one handler serves all four.
        edit->OnKey = [this, i](EditKey k) { AutoEditKeyPress(i, k); };
        row->addWidget(edit);
        // Only start and stop (i 0 and 1) get a unit button; Label21 belongs to start and Label20
        // to stop.
        if (i < 2) {
            auto* unit = new QPushButton("Hz", page);
            unit->setObjectName(i == 0 ? "Label21" : "Label20");
            unit->setFlat(true);
            connect(unit, &QPushButton::clicked, this, &TLockInOptionForm::AutoUnitLabelClick);
            row->addWidget(unit);
        } else {
            row->addWidget(new QLabel("* fPeak / Q", page));
        }
        form->addRow(captions[i], row);
    }
    return page;
}

QWidget* TLockInOptionForm::BuildSavePage()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    auto* name = new QLineEdit(page);
    name->setObjectName("EditFileName");
    auto* browse = new QPushButton("...", page);
    browse->setObjectName("BrowseButton");
    connect(browse, &QPushButton::clicked, this, &TLockInOptionForm::BrowseButtonClick);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(name);
    nameRow->addWidget(browse);
    form->addRow("file", nameRow);
    connect(name, &QLineEdit::textEdited, this,
            [this](const QString& t) { options_.WriteText(Opt::SaveName, t, this); });
    auto* ext = new QLineEdit(page);
    ext->setObjectName("EditExtension");
    form->addRow("extension", ext);
    connect(ext, &QLineEdit::textEdited, this, [this](const QString& t) { options_.WriteText(Opt::SaveExt, t, this); });
    auto* delimiter = new QComboBox(page);
    delimiter->setObjectName("ComboBoxDelimiter");
    for (const char* item : DelimiterItems)
        delimiter->addItem(item);
    RefuseDecimalPoint(delimiter);
    form->addRow("delimiter", delimiter);
    connect(delimiter, &QComboBox::activated, this,
            [this](int index) { options_.WriteInteger(Opt::DelimiterSave, index, this); });
    QCheckBox* numbered = AddCheck(form, page, "CheckBoxNumbered", "Save numbered");
    auto* next = new QLabel(page);
    next->setObjectName("Label4");
    form->addRow(HolderKeepingRoom(next));
    // The option is written before ShowNextNumber, which reads the box state to show or hide the
    // number.
    connect(numbered, &QCheckBox::clicked, this, [this, numbered] {
        options_.WriteBool(Opt::SaveNumbered, numbered->isChecked(), this);
        ShowNextNumber();
    });
    QCheckBox* comment = AddCheck(form, page, "CheckBoxComment", "Comment each file");
    auto* commentEdit = new QLineEdit(page);
    commentEdit->setObjectName("EditComment");
    form->addRow(HolderKeepingRoom(commentEdit));
    connect(comment, &QCheckBox::clicked, this, [this, comment, commentEdit] {
        options_.WriteBool(Opt::SaveComment, comment->isChecked(), this);
        // The comment line is visible only while its box is checked; FormCreate applies the same
        // rule.
        commentEdit->setVisible(comment->isChecked());
    });
    connect(commentEdit, &QLineEdit::textEdited, this,
            [this](const QString& t) { options_.WriteText(Opt::Comment, t, this); });
    QCheckBox* xAxis = AddCheck(form, page, "xAxisCheck", "X-Axis");
    connect(xAxis, &QCheckBox::clicked, this, [this, xAxis] {
        options_.WriteBool(Opt::XAxis, xAxis->isChecked(), this);
        // Without the X axis the range edit is disabled and read-only; FormCreate only sets it
        // enabled.
        if (TNumericEdit* range = Edit("EditFRange")) {
            range->setEnabled(xAxis->isChecked());
            range->setReadOnly(!xAxis->isChecked());
        }
    });
    WriteCheck(AddCheck(form, page, "SavePhaseCheck", "Phase"), Opt::SavePhase);
    return page;
}

// ---- creation -----------------------------------------------------------------------------------

void TLockInOptionForm::FormCreate()
{
    // The controls take the settings; the resonance window then applies the
    // whole section once, at the end.
    TDncOptions::TBatch batch(options_);
    // Makes the slider and spin handlers return at once while the controls are filled.
    creating_ = true;
    const TDncOptions& o = options_;
    move(o.FormLeft(), o.Integer(Opt::FormPosTop));
    // The read-out scale starts off with every run.
    options_.WriteInteger(Opt::ScaleY, 0, this);
    // A stored tab index outside the page count is clamped to the first or last tab.
    pages_->setCurrentIndex(std::clamp(o.Integer(Opt::ActiveTab), 0, pages_->count() - 1));
    // Runs before the values are filled, so the harmonic combo already has items to match and a
    // hidden AC box cannot end up checked.
    ApplyGates();

    Combo("ComboBoxDataPoints")->setCurrentText(QString::number(o.Integer(Opt::DataPoints)));
    Edit("EditAverage")->setText(QString::number(o.Integer(Opt::Average)));
    Check("CheckBoxContin")->setChecked(o.Integer(Opt::ContAverage) == 0);
    Check("CheckBoxWobbel")->setChecked(o.Flag(Opt::Wobbel));
    QComboBox* harmonic = Combo("ComboBoxHarmonic");
    // findText gives -1 when the stored harmonic is not among the allowed items, which leaves the
    // combo with no selection.
    harmonic->setCurrentIndex(harmonic->findText(o.Text(Opt::Harmonic)));
    Edit("EditPhase")->setText(o.Text(Opt::Phase));
    Check("CheckBox1")->setChecked(o.Integer(Opt::AutoPhase) == 1);
    Edit("EditPhase")->setEnabled(!Check("CheckBox1")->isChecked());
    // The AC box is checked only if it is visible and the option is set.
    Check("CheckBoxACDC")->setChecked(!Check("CheckBoxACDC")->isHidden() && o.Flag(Opt::Ac));
    Check("CheckBox2")->setChecked(o.Flag(Opt::SyncFilter));

    Edit("EditHistory")->setText(QString::number(o.Integer(Opt::History)));
    Check("CheckBoxVectors")->setChecked(o.Flag(Opt::Vector));
    Check("CheckBoxWarning")->setChecked(o.Flag(Opt::ShowWarning));
    Check("CheckBoxPhase")->setChecked(o.Flag(Opt::ShowPhase));
    // Matches the ScaleY option, which was set to 0 above.
    Edit("Edit1")->setText("0");
    Edit("EditFRange")->setText(o.Text(Opt::Popup0));

    const bool q = o.Flag(Opt::QEnabled);
    Check("CheckBox3")->setChecked(q);
    Check("CheckBox4")->setChecked(o.Flag(Opt::QSpecAtChange));
    LockInState.QControlDelay = o.Integer(Opt::QDelay);
    qDelayImage_->Angle = static_cast<int>(LockInState.QControlDelay);
    Label("QDelayLabel")->setText(QString::fromUtf8("Delay: %1\u00B0").arg(qDelayImage_->Angle));
    // Signals are blocked so setting the slider does not reach TrackBar1Change, and so does not
    // send a gain or ask for a spectrum.
    trackBar1_->blockSignals(true);
    trackBar1_->setValue(o.Integer(Opt::TrackBar1Pos));
    trackBar1_->blockSignals(false);

    Check("fitSHOalwaysCheck")->setChecked(o.Flag(Opt::FitShoAlways));
    // Clamped to the spin box's range of 1..10 before it is set.
    fitWidth_->setValue(std::clamp(o.Integer(Opt::FitShoWidth), 1, 10));
    Combo("FitColorClrBox")
        ->setCurrentIndex(std::clamp(o.Integer(Opt::FitShoColor), 0, Combo("FitColorClrBox")->count() - 1));

    const bool autoOn = o.Flag(Opt::AutoTuneOn);
    Check("AutoTuneon")->setChecked(autoOn);
    // With auto-tune on, the SHO fit is forced on, stored and locked, the same way AutoTuneonClick
    // does it.
    if (autoOn) {
        Check("fitSHOalwaysCheck")->setChecked(true);
        options_.WriteInteger(Opt::FitShoAlways, 1, this);
    }
    Check("fitSHOalwaysCheck")->setEnabled(!autoOn);
    // ShowAutoTuneFrequencies resets a tag outside -1..2 to -1.
    autoTag_ = o.Integer(Opt::Tag);
    Edit("StepAutoEdit")->setText(o.Text(Opt::AutoTuneStep));
    Edit("OffsetAutoEdit")->setText(o.Text(Opt::AutoTuneOffset));
    ShowAutoTuneFrequencies();

    findChild<QLineEdit*>("EditFileName")->setText(o.Text(Opt::SaveName));
    findChild<QLineEdit*>("EditExtension")->setText(o.Text(Opt::SaveExt));
    Combo("ComboBoxDelimiter")->setCurrentIndex(DelimiterItem(o.Integer(Opt::DelimiterSave)));
    Check("CheckBoxNumbered")->setChecked(o.Flag(Opt::SaveNumbered));
    ShowNextNumber();
    Check("CheckBoxComment")->setChecked(o.Flag(Opt::SaveComment));
    findChild<QLineEdit*>("EditComment")->setText(o.Text(Opt::Comment));
    findChild<QLineEdit*>("EditComment")->setVisible(Check("CheckBoxComment")->isChecked());
    Check("xAxisCheck")->setChecked(o.Flag(Opt::XAxis));
    Edit("EditFRange")->setEnabled(Check("xAxisCheck")->isChecked());
    Check("SavePhaseCheck")->setChecked(o.Flag(Opt::SavePhase));
    // The Q page's enabling below follows the stored flag directly, without CheckBox3Click, which
    // would send gain and delay to the controller.
    creating_ = false;
    // The Q page's controls follow the check box without touching the controller twice.
    const bool enabled = q;
    for (const char* name : {"Label14", "Label15", "QDelayLabel"})
        Label(name)->setEnabled(enabled);
    trackBar1_->setEnabled(enabled);
    qDelayImage_->setEnabled(enabled);
    Check("CheckBox4")->setEnabled(enabled);
    // Every option is announced once, after the batch has gathered the writes made during the
    // fill.
    options_.Announce(Opt::All, this);
}

void TLockInOptionForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // ShowQGain returns unless the Q tab is current and Q control is on.
    ShowQGain();
}

void TLockInOptionForm::FormDestroy()
{
    // Stores the window position, which FormCreate reads back.
    options_.WriteInteger(Opt::FormPosLeft, x(), this);
    options_.WriteInteger(Opt::FormPosTop, y(), this);
}

void TLockInOptionForm::ApplyGates()
{
    // With no main ini the sync filter flag counts as false.
    const bool sync = MainIni && MainIni->ReadBool("Scanner", "SyncFilter", false);
    const TOptionGates g = LockInOptionGates(io_.Caps, sync);
    QComboBox* harmonic = Combo("ComboBoxHarmonic");
    // Clearing drops any selection, and the fill that follows sets the harmonic again.
    harmonic->clear();
    harmonic->addItems(g.Harmonics);
    harmonic->setEnabled(g.HarmonicEnabled);
    harmonic->setToolTip(g.HarmonicHint ? "Controller type 26 does not support this option" : QString());
    QCheckBox* ac = Check("CheckBoxACDC");
    ac->setVisible(g.AcVisible);
    // Only the box is unchecked; setChecked emits no clicked, so the stored AC option is left as
    // it is.
    if (!g.AcVisible)
        ac->setChecked(false);
    QCheckBox* syncBox = Check("CheckBox2");
    syncBox->setVisible(g.SyncFilterVisible);
    // Unchecked on a lock-in that is not digital, whether or not the box is visible.
    if (!io_.Caps.DigitalLockIn())
        syncBox->setChecked(false);
    // Index 2 is the Q page.
    pages_->setTabVisible(2, g.QPageVisible);
}

// ---- Acquire and View -----------------------------------------------------------------------------

void TLockInOptionForm::ComboBoxDataPointsChange()
{
    // The item text becomes the count: choosing "1024" stores 1024.
    options_.WriteInteger(Opt::DataPoints, Combo("ComboBoxDataPoints")->currentText().toInt(), this);
}

void TLockInOptionForm::ComboBoxHarmonicChange()
{
    options_.WriteText(Opt::Harmonic, Combo("ComboBoxHarmonic")->currentText(), this);
}

void TLockInOptionForm::TakeLimitedCount(EditKey key, const char* edit, TDncOptions::Key option, int (*limit)(int))
{
    // A whole count, limited to its range and shown as taken, then applied.
    TNumericEdit* e = Edit(edit);
    double v = 0.0;
    // Keys other than Enter are ignored; on Enter, text that does not parse is marked refused and
    // nothing is stored.
    if (key != EditKey::Enter || !ParseNumber(e->text(), v)) {
        if (key == EditKey::Enter)
            e->MarkRefused();
        return;
    }
    // The value is rounded and clamped to ±1e9 before the int conversion so it cannot overflow;
    // "12.6" becomes 13 before the limit function sees it.
    const int limited = limit(static_cast<int>(std::clamp(Round(v), -1.0e9, 1.0e9)));
    e->setText(QString::number(limited));
    e->MarkAccepted();
    options_.WriteInteger(option, limited, this);
}

void TLockInOptionForm::EditAverageKeyPress(EditKey key)
{
    TakeLimitedCount(key, "EditAverage", Opt::Average, ClampOptionAverage);
}

void TLockInOptionForm::EditHistoryChange(EditKey key)
{
    TakeLimitedCount(key, "EditHistory", Opt::History, ClampOptionHistory);
}

void TLockInOptionForm::TakeStoredNumber(EditKey key, const char* edit, TDncOptions::Key option, bool single)
{
    // A number stored as typed (the phase as a single) and shown as the file holds it, then applied.
    TNumericEdit* e = Edit(edit);
    double v = 0.0;
    if (key != EditKey::Enter)
        return;
    if (!ParseNumber(e->text(), v)) {
        e->MarkRefused();
        return;
    }
    // The phase goes through float first, so the text read back below shows the value as stored
    // rather than as typed.
    options_.WriteFloat(option, single ? static_cast<float>(v) : v, this);
    e->setText(options_.Text(option));
    e->MarkAccepted();
}

void TLockInOptionForm::EditPhaseKeyPress(EditKey key)
{
    TakeStoredNumber(key, "EditPhase", Opt::Phase, true);
}

void TLockInOptionForm::Edit1KeyPress(EditKey key)
{
    TakeStoredNumber(key, "Edit1", Opt::ScaleY, false);
}

void TLockInOptionForm::EditFRangeChange(EditKey key)
{
    TNumericEdit* e = Edit("EditFRange");
    if (key != EditKey::Enter)
        return;
    // The only check is for a '-'; the text is stored as typed.
    if (!e->text().contains('-')) {
        e->MarkRefused();
        return;
    }
    e->MarkAccepted();
    options_.WriteText(Opt::Popup0, e->text(), this);
}

void TLockInOptionForm::CheckBox1Click()
{
    const bool on = Check("CheckBox1")->isChecked();
    options_.WriteInteger(Opt::AutoPhase, on ? 1 : 0, this);
    Edit("EditPhase")->setEnabled(!on);
    // Switching auto phase off applies the phase typed in the edit again, as if Enter had been
    // pressed.
    if (!on)
        EditPhaseKeyPress(EditKey::Enter);
}

// ---- Q ------------------------------------------------------------------------------------------

void TLockInOptionForm::CheckBox3Click()
{
    // The resonance window hears of the switch once, when all of it is done.
    TDncOptions::TBatch batch(options_);
    const bool on = Check("CheckBox3")->isChecked();
    if (on) {
        const int pos = options_.Integer(Opt::TrackBar1Pos);
        trackBar1_->blockSignals(true);
        // The slider is set with signals blocked, and TrackBar1Change is then called once on
        // purpose.
        trackBar1_->setValue(pos);
        trackBar1_->blockSignals(false);
        options_.WriteInteger(Opt::QEnabled, 1, this); // the gain below goes out with Q control on
        // Computes the gain from the slider, stores it and sends it with the current delay.
        TrackBar1Change();
        // The stored delay is reloaded, because switching off set the delay in LockInState to 0.
        LockInState.QControlDelay = options_.Integer(Opt::QDelay);
        DrawQDelay();
        Check("CheckBox4")->setChecked(options_.Flag(Opt::QSpecAtChange));
    } else {
        Label("Label14")->setText("Gain: 0");
        Label("QDelayLabel")->setText(QString::fromUtf8("Delay: 0\u00B0"));
        Label("Label15")->clear();
        // Only LockInState and the controller are zeroed; the stored slider position and delay
        // remain, so switching on again restores them.
        LockInState.QControlGain = 0;
        LockInState.QControlDelay = 0;
        io_.SetPhaseShifter(0, 0, LockInState.DriveFrequency);
    }
    for (const char* name : {"Label14", "Label15", "QDelayLabel"})
        Label(name)->setEnabled(on);
    trackBar1_->setEnabled(on);
    qDelayImage_->setEnabled(on);
    Check("CheckBox4")->setEnabled(on);
    // The on branch already wrote 1 above; this write covers the off case.
    options_.WriteInteger(Opt::QEnabled, on ? 1 : 0, this);
}

void TLockInOptionForm::TrackBar1Change()
{
    if (creating_)
        return;
    ShowQGain();
    // While a spectrum runs, dragging only updates the gain text; the controller, LockInState and
    // the stored position keep the previous gain.
    if (qSpectrumRunning_)
        return;
    LockInState.QControlGain = QControlGainWord(trackBar1_->value());
    options_.WriteInteger(Opt::TrackBar1Pos, trackBar1_->value(), this);
    io_.SetPhaseShifter(LockInState.QControlGain, LockInState.QControlDelay, LockInState.DriveFrequency);
    SpectrumAtChange();
}

void TLockInOptionForm::SpectrumAtChange()
{
    // No spectrum is taken unless the option is checked and the tool is shown and idle, and never
    // while another one is pending.
    if (!Check("CheckBox4")->isChecked() || !dnc_.ToolShown() || dnc_.Acquiring() || qSpectrumRunning_)
        return;
    qSpectrumRunning_ = true;
    // The acquisition runs on the resonance window's timer; its end releases the flag.
    const QMetaObject::Connection ended = dnc_.WhenAcquisitionEnds(this, [this] { qSpectrumRunning_ = false; });
    dnc_.AcquireAndShow();
    if (!dnc_.Acquiring()) {
        // It ended at once (a refused range): nothing is left running.
        disconnect(ended);
        qSpectrumRunning_ = false;
    }
}

void TLockInOptionForm::QDelayMouse(int x, int y, bool release)
{
    // A disabled circle (Q off) ignores the mouse entirely.
    if (!qDelayImage_->isEnabled())
        return;
    // Release only asks for a spectrum; the angle stays the one set during the drag.
    if (release) {
        SpectrumAtChange();
        return;
    }
    const int dx = x - qDelayImage_->width() / 2;
    // The offsets are taken from the centre with y pointing up, as QDelayAngle receives them.
    const int dy = qDelayImage_->height() / 2 - y;
    LockInState.QControlDelay = QDelayAngle(dx, dy);
    DrawQDelay();
}

void TLockInOptionForm::DrawQDelay()
{
    // Display and storage use whole degrees, while the unrounded value in LockInState goes to the
    // phase shifter.
    const int angle = static_cast<int>(Round(LockInState.QControlDelay));
    qDelayImage_->Angle = angle;
    qDelayImage_->update();
    Label("QDelayLabel")->setText(QString::fromUtf8("Delay: %1\u00B0").arg(angle));
    options_.WriteInteger(Opt::QDelay, angle, this);
    // Every drag step sends the delay to the controller, not only the release.
    io_.SetPhaseShifter(LockInState.QControlGain, LockInState.QControlDelay, LockInState.DriveFrequency);
}

void TLockInOptionForm::ShowQGain()
{
    if (pages_->currentIndex() != 2 || !Check("CheckBox3")->isChecked())
        return;
    // The amplitude channel comes from the ini's dnc section; a missing ini or an invalid slot
    // falls back to slot 12.
    const int slot = MainIni ? MainIni->ReadInteger("dnc", "channel", DefaultAmplitudeSlot) : DefaultAmplitudeSlot;
    const TIOScale& drive = ChannelTable[DriveSlot];
    const TIOScale& amplitude = ChannelTable[static_cast<size_t>(IsValidSlot(slot) ? slot : DefaultAmplitudeSlot)];
    // A slider at half its range gives 0.5, which QGainText turns into the gain and base texts.
    const double fraction = static_cast<double>(trackBar1_->value()) / trackBar1_->maximum();
    const TQGainText t = QGainText(fraction, drive.Factor, amplitude.Factor, drive.UnitName, amplitude.UnitName);
    Label("Label14")->setText(t.Gain);
    Label("Label15")->setText(t.Base);
}

// ---- Fit and Auto ----------------------------------------------------------------------------------

void TLockInOptionForm::FitShoAlwaysCheckClick()
{
    options_.WriteBool(Opt::FitShoAlways, Check("fitSHOalwaysCheck")->isChecked(), this);
}

void TLockInOptionForm::AutoTuneonClick()
{
    const bool on = Check("AutoTuneon")->isChecked();
    options_.WriteBool(Opt::AutoTuneOn, on, this);
    QCheckBox* fit = Check("fitSHOalwaysCheck");
    if (on) {
        // Forcing the fit on goes through FitShoAlwaysCheckClick so the option is stored;
        // switching off re-enables the box but leaves it checked.
        fit->setChecked(true);
        FitShoAlwaysCheckClick();
    }
    fit->setEnabled(!on);
}

void TLockInOptionForm::AutoEditKeyPress(int edit, EditKey key)
{
    const char* names[4] = {"StartAutoEdit", "StopAutoEdit", "StepAutoEdit", "OffsetAutoEdit"};
    const TDncOptions::Key keys[4] = {Opt::AutoTuneStartF, Opt::AutoTuneStopF, Opt::AutoTuneStep, Opt::AutoTuneOffset};
    if (edit < 0 || edit > 3 || key != EditKey::Enter)
        return;
    TNumericEdit* e = Edit(names[edit]);
    QString text = e->text();
    double factor = 1.0;
    if (edit < 2) {
        // A suffix sets the unit: 'k' gives tag 1, 'M' gives 2, 'm' gives -1, and text without one
        // keeps the current tag. Then every k, M and m is removed.
        int tag = autoTag_;
        if (text.contains('k'))
            tag = 1;
        else if (text.contains('M'))
            tag = 2;
        else if (text.contains('m'))
            tag = -1;
        text.remove('k').remove('M').remove('m');
        if (tag != autoTag_) {
            autoTag_ = tag;
            options_.WriteInteger(Opt::Tag, autoTag_, this);
        }
        // Start and stop are stored in Hz: "32.5k" gives tag 1 and stores 32.5 × DncUnitFactor(1).
        // Step and offset keep a factor of 1.
        factor = DncUnitFactor(autoTag_);
    }
    double v = 0.0;
    if (!ParseNumber(text.trimmed(), v)) {
        e->MarkRefused();
        return;
    }
    options_.WriteFloat(keys[edit], v * factor, this);
    e->MarkAccepted();
    if (edit < 2)
        ShowAutoTuneFrequencies();
}

void TLockInOptionForm::AutoUnitLabelClick()
{
    // Only the display unit cycles; the stored frequencies stay in Hz and are shown again in the
    // new unit.
    autoTag_ = DncNextUnitTag(autoTag_);
    options_.WriteInteger(Opt::Tag, autoTag_, this);
    ShowAutoTuneFrequencies();
}

void TLockInOptionForm::ShowAutoTuneFrequencies()
{
    if (autoTag_ < -1 || autoTag_ > 2)
        autoTag_ = -1;
    const double start = options_.Number(Opt::AutoTuneStartF);
    const double stop = options_.Number(Opt::AutoTuneStopF);
    auto number = [this](double hz) {
        const QString t = AutoTuneFrequencyText(hz, autoTag_);
        // Keeps the number before the last space and drops the unit, which the buttons show; with
        // no space, left(-1) returns the whole text.
        return t.left(t.lastIndexOf(' '));
    };
    Edit("StartAutoEdit")->setText(number(start));
    Edit("StopAutoEdit")->setText(number(stop));
    Edit("StartAutoEdit")->MarkAccepted();
    Edit("StopAutoEdit")->MarkAccepted();
    for (const char* name : {"Label21", "Label20"})
        findChild<QPushButton*>(name)->setText(DncUnitLabel(autoTag_));
}

// ---- Save --------------------------------------------------------------------------------------------

void TLockInOptionForm::ShowOptions()
{
    show();
    raise();
}

void TLockInOptionForm::OptionChanged(TDncOptions::Key key, QObject* by)
{
    // What others wrote is shown; a control set here writes nothing back
    // (text set by the program is no edit, a set box no click).
    if (by == this)
        return;
    // Only these keys are mirrored; other options written elsewhere show only after the next
    // FormCreate.
    switch (key) {
    case Opt::Phase: // after an automatic phase
        Edit("EditPhase")->setText(options_.Text(Opt::Phase));
        break;
    case Opt::SaveName: // after a Save As of the resonance window
        findChild<QLineEdit*>("EditFileName")->setText(options_.Text(Opt::SaveName));
        break;
    case Opt::SaveExt:
        findChild<QLineEdit*>("EditExtension")->setText(options_.Text(Opt::SaveExt));
        break;
    case Opt::NextNumber:
        ShowNextNumber();
        break;
    default:
        break;
    }
}

void TLockInOptionForm::ShowNextNumber()
{
    QLabel* label = Label("Label4");
    const bool numbered = Check("CheckBoxNumbered")->isChecked();
    // The number text is refreshed even while the label is hidden, so it is current when numbering
    // is switched on.
    label->setVisible(numbered);
    label->setText("next nr.:" + QString::number(options_.Integer(Opt::NextNumber)));
}

void TLockInOptionForm::BrowseButtonClick()
{
    const QString ext = options_.Text(Opt::SaveExt);
    const QString name = options_.Text(Opt::SaveName);
    const QString local = DncLocalPath(name);
    // The dialog opens in the directory of the local path, with its file name plus the extension
    // as the suggestion.
    const QString chosen = dnc_.AskSpectrumSaveName("spectra (*." + ext + ")", QFileInfo(local).path(),
                                                    QFileInfo(local).fileName() + "." + ext);
    // An empty answer means the dialog was cancelled, and nothing changes.
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    const QString newExt = info.suffix();
    QString base = chosen;
    // The suffix and its dot are cut off: "/data/spec.dat" gives the extension "dat" and the name
    // "/data/spec"; a name without a suffix is kept whole with an empty extension.
    if (!newExt.isEmpty())
        base.chop(newExt.size() + 1);
    findChild<QLineEdit*>("EditExtension")->setText(newExt);
    findChild<QLineEdit*>("EditFileName")->setText(base);
    // setText emits no textEdited, so both values are written here explicitly.
    options_.WriteText(Opt::SaveExt, newExt, this);
    options_.WriteText(Opt::SaveName, base, this);
}

} // namespace qvt
