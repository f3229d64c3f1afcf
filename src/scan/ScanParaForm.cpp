/*
 * Runs the scan parameter window: the scan geometry edits, the feedback pages (z, amplitude,
 * frequency, Kelvin, FastZ) and the step buttons, wheel and status timer that act on them. Nearly
 * every edit follows one path on Enter: parse the text with its rules, judge it (geometry through
 * PlanScan), write it into the shared ScanParams or MicroscopeState, send it through the device
 * window, show the values again, colour the edit and save it in the settings file. The active
 * feedback set is shared with other threads and is read and written under the device's
 * FeedbackState mutex whenever a device exists. The constructor builds the controls and FormCreate
 * then connects the device signals and replays the saved values in a fixed order. FormDestroy
 * saves what was accepted.
 */
#include "scan/ScanParaForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "platform/MessageBoxes.h"
#include "motion/Approach.h"
#include "scan/ApproachMenus.h"
#include "scan/DeviceWorkers.h"
#include "scan/FastZPage.h"
#include "scan/FeedbackSets.h"
#include "scan/GoXYThread.h"
#include "scan/ImageBuffers.h"
#include "scan/LevelPage.h"
#include "scan/ScanGeometry.h"
#include "scan/ScanParaLogic.h"
#include "scan/ScanStatus.h"
#include "scan/ShowThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>

namespace qvt {

// Set by the first window constructed, and cleared by the destructor only when it still points at
// that window.
TScanParaForm* ScanParaForm = nullptr;

namespace {

constexpr const char* ScanParaSection = "ScanPara";
// Default left and top position of the window, in pixels, when the settings file holds none.
constexpr int DefaultFormPos = 10;
constexpr int InstanceWindowHeight = 320;
// Interval of the status timer, which drives the Z bar, the status line and the scan thread's
// StatusTick.
constexpr int WenigWichtigIntervalMs = 100;

QString ReadText(const QString& section, const QString& key, const QString& def)
{
    // Without a loaded settings file every read gives its default, so the window still starts with
    // usable values.
    return MainIni ? MainIni->ReadString(section, key, def) : def;
}

void WriteText(const QString& section, const QString& key, const QString& value)
{
    // Without a settings file nothing is written, and the value is silently lost.
    if (MainIni)
        MainIni->WriteString(section, key, value);
}

double NowInDays()
{
    using namespace std::chrono;
    // steady_clock has an arbitrary epoch, so only differences of this value mean anything: it
    // feeds the time since the last wheel step. For example, half a second is about 5.8e-6 days.
    return duration<double>(steady_clock::now().time_since_epoch()).count() / 86400.0;
}

const TIOScale& ChannelScale(int channelIndex, int fallback)
{
    // An invalid channel index falls back to the given default channel before it is mapped to its
    // table slot, so the lookup always lands on a real entry.
    return ChannelTable[SlotOfChannelIndex(IsValidChannelIndex(channelIndex) ? channelIndex : fallback)];
}

// The unit of the channel the amplitude loop reads ("dnc"/"channel").
QString ResonanceInputUnit()
{
    // The channel is read anew on each call, so the label follows a changed "dnc"/"channel"
    // without a restart.
    const int channel = MainIni ? MainIni->ReadInteger("dnc", "channel", DefaultResonanceSlot) : DefaultResonanceSlot;
    return ChannelTable[ResonanceInputSlot(channel)].UnitName;
}

void SetLabelBackground(QLabel* label, const QColor& color)
{
    QPalette p = label->palette();
    // Sets the Window role. The colour shows only on labels with autoFillBackground, which
    // BuildControls turns on for Label19, Label11 and Label28.
    p.setColor(QPalette::Window, color);
    label->setPalette(p);
}

} // namespace

// ---- construction ------------------------------------------------------------------------

TScanParaForm::TScanParaForm(QWidget* parent) : QWidget(parent)
{
    setObjectName("ScanParaForm");
    // With a parent the window becomes a Qt tool window. Without one it stays a plain top-level
    // widget.
    if (parent != nullptr)
        setWindowFlags(windowFlags() | Qt::Tool);
    setWindowTitle("Parameter");
    // The controls must exist before the timers are wired, because the timer handlers look edits
    // and buttons up by name.
    BuildControls();

    // Drives the auto-repeat of a held step button. BitBtnMouseDown starts it and BitBtnMouseUp
    // stops it.
    timer1_.setInterval(StepRepeatMs);
    connect(&timer1_, &QTimer::timeout, this, &TScanParaForm::Timer1Timer);
    wenigWichtigTimer_.setInterval(WenigWichtigIntervalMs);
    connect(&wenigWichtigTimer_, &QTimer::timeout, this, &TScanParaForm::WenigWichtigTimerTimer);

    // Wheel, Esc and label clicks are the window's before they are a control's.
    qApp->installEventFilter(this);
    // Only the first window becomes the global one. A second one works on its own but is not
    // reachable through ScanParaForm.
    if (ScanParaForm == nullptr)
        ScanParaForm = this;
}

TScanParaForm::~TScanParaForm()
{
    // A held arrow loses its focus as its window goes and emits its release:
    // the repeat ends here, and no control reaches the window any more.
    timer1_.stop();
    // Each child's connections to this window are cut, so a signal a child emits while it is being
    // torn down cannot call into a half-destroyed form.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    if (qApp != nullptr)
        qApp->removeEventFilter(this);
    // Clears the global only if it names this window, so destroying a second window leaves the
    // first one reachable.
    if (ScanParaForm == this)
        ScanParaForm = nullptr;
}

TInOutForm* TScanParaForm::Device() const
{
    // An injected device wins; otherwise the global InOutForm is used. Either may be null, and
    // every caller checks.
    return device_ != nullptr ? device_ : InOutForm;
}

TDeviceWorkers* TScanParaForm::Workers() const
{
    // Same rule as Device: the injected workers first, else the global DeviceWorkers, possibly
    // null.
    return workers_ != nullptr ? workers_ : DeviceWorkers;
}

TNumericEdit* TScanParaForm::MakeEdit(const QString& name, void (TScanParaForm::*handler)(EditKey))
{
    // The edit keeps a lambda that calls the member handler through its pointer, so each key the
    // edit reports goes to its own KeyPress method.
    auto* edit = new TNumericEdit(name, this);
    edit->OnKey = [this, handler](EditKey key) { (this->*handler)(key); };
    // Registered by name for every later lookup. A second edit with the same name would replace
    // the first in the map.
    edits_[name] = edit;
    return edit;
}

// One click runs one step. Pressing also starts the repeat timer, and stepClicks_ lets Timer1Timer
// find the same handler for the held button.
QAbstractButton* TScanParaForm::MakeStepButton(const QString& name, const QString& text, void (TScanParaForm::*click)())
{
    auto* button = new QPushButton(text, this);
    button->setObjectName(name);
    button->setFixedWidth(24);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, click);
    connect(button, &QPushButton::pressed, this, [this, button] {
        // Shift at the moment of pressing chooses the step factor for the whole hold.
        BitBtnMouseDown(button, QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier));
    });
    connect(button, &QPushButton::released, this, &TScanParaForm::BitBtnMouseUp);
    buttons_[name] = button;
    stepClicks_[button] = click;
    return button;
}

void TScanParaForm::BuildControls()
{
    // Only labels given a name go into labels_ and can be found later by Label() or by the event
    // filter. Unnamed ones are fixed text.
    const auto label = [this](const QString& text, const QString& name = QString()) {
        auto* l = new QLabel(text, this);
        if (!name.isEmpty()) {
            l->setObjectName(name);
            labels_[name] = l;
        }
        return l;
    };

    // Scan geometry.
    auto* geometry = new QGridLayout;
    comboBox1_ = new QComboBox(this);
    comboBox1_->setObjectName("ComboBox1");
    // Editable so any count can be typed. NoInsert keeps typed counts out of the list of 32 to
    // 512.
    comboBox1_->setEditable(true);
    comboBox1_->setInsertPolicy(QComboBox::NoInsert);
    // The combo box's line edit is a TNumericEdit, so the pixel count gets the same key handling
    // and colours as the other edits.
    pixelEdit_ = new TNumericEdit("ComboBox1Edit", comboBox1_);
    pixelEdit_->OnKey = [this](EditKey key) { ComboBox1KeyPress(key); };
    comboBox1_->setLineEdit(pixelEdit_);
    comboBox1_->setCompleter(nullptr); // a typed "1" must stay "1"
    comboBox1_->addItems({"32", "64", "128", "256", "512"});
    // Picking an item from the list goes through ComboBox1Change. Typed counts arrive through
    // ComboBox1KeyPress.
    connect(comboBox1_, &QComboBox::activated, this, [this] { ComboBox1Change(); });
    geometry->addWidget(label("Pixel"), 0, 0);
    geometry->addWidget(comboBox1_, 0, 1);
    geometry->addWidget(label("Range"), 1, 0);
    // Range, speed, centres and angle all pass through AcceptGeometry before they reach
    // ScanParams. The unit labels next to them are filled by ShowChannelUnits.
    geometry->addWidget(MakeEdit("Edit3", &TScanParaForm::Edit3KeyPress), 1, 1);
    geometry->addWidget(label("", "Label6"), 1, 2);
    geometry->addWidget(label("Speed"), 2, 0);
    geometry->addWidget(MakeEdit("Edit4", &TScanParaForm::Edit4KeyPress), 2, 1);
    geometry->addWidget(label("Lines/ sec"), 2, 2);
    geometry->addWidget(label("x-Center"), 3, 0);
    geometry->addWidget(MakeEdit("Edit7", &TScanParaForm::Edit7KeyPress), 3, 1);
    geometry->addWidget(label("", "Label14"), 3, 2);
    geometry->addWidget(label("y-Center"), 4, 0);
    geometry->addWidget(MakeEdit("Edit8", &TScanParaForm::Edit8KeyPress), 4, 1);
    geometry->addWidget(label("", "Label13"), 4, 2);
    geometry->addWidget(label("Angle"), 5, 0);
    geometry->addWidget(MakeEdit("Edit9", &TScanParaForm::Edit9KeyPress), 5, 1);
    // The unit column of the angle row shows the degree sign.
    geometry->addWidget(label(QString(QChar(0x00B0))), 5, 2);
    // The approach and retract buttons, the z bar and the mouse-tool buttons
    // take the row between the geometry and the pages.

    pageControl_ = new QTabWidget(this);
    // Every tab in view: a bar that scrolls moves the tabs under the pointer.
    pageControl_->setUsesScrollButtons(false);
    // Tab captions that do not fit are cut at their right end, because scroll buttons are off.
    pageControl_->setElideMode(Qt::ElideRight);
    pageControl_->setObjectName("PageControl");

    // "z": the active feedback set, with the step buttons.
    auto* zPage = new QWidget;
    zPage->setObjectName("ZPage");
    auto* z = new QGridLayout(zPage);
    z->addWidget(label("Ref."), 0, 0);
    // Each feedback row is a down button, the edit and an up button. The button names do not
    // follow the row order, but stepClicks_ links each button to its own handler.
    z->addWidget(MakeStepButton("BitBtn3", "<", &TScanParaForm::LBitBtn1Click), 0, 1);
    z->addWidget(MakeEdit("Edit1", &TScanParaForm::Edit1KeyPress), 0, 2);
    z->addWidget(MakeStepButton("BitBtn7", ">", &TScanParaForm::RBitBtn1Click), 0, 3);
    z->addWidget(label("", "Label21"), 0, 4);
    z->addWidget(label("Bias", "Label11"), 1, 0);
    z->addWidget(MakeStepButton("BitBtn6", "<", &TScanParaForm::LBitBtn2Click), 1, 1);
    z->addWidget(MakeEdit("Edit2", &TScanParaForm::Edit2KeyPress), 1, 2);
    z->addWidget(MakeStepButton("BitBtn10", ">", &TScanParaForm::RBitBtn2Click), 1, 3);
    z->addWidget(label("", "Label23"), 1, 4);
    z->addWidget(label("Ki", "Label19"), 2, 0);
    z->addWidget(MakeStepButton("BitBtn4", "<", &TScanParaForm::LBitBtn5Click), 2, 1);
    z->addWidget(MakeEdit("Edit5", &TScanParaForm::Edit5KeyPress), 2, 2);
    z->addWidget(MakeStepButton("BitBtn8", ">", &TScanParaForm::RBitBtn5Click), 2, 3);
    z->addWidget(label("Kp"), 3, 0);
    z->addWidget(MakeStepButton("BitBtn5", "<", &TScanParaForm::LBitBtn6Click), 3, 1);
    z->addWidget(MakeEdit("Edit6", &TScanParaForm::Edit6KeyPress), 3, 2);
    z->addWidget(MakeStepButton("BitBtn9", ">", &TScanParaForm::RBitBtn6Click), 3, 3);
    pageControl_->addTab(zPage, "z");

    auto* amplPage = new QWidget;
    amplPage->setObjectName("AmplPage");
    auto* ampl = new QGridLayout(amplPage);
    ampl->addWidget(label("Ref."), 0, 0);
    ampl->addWidget(MakeEdit("Edit18", &TScanParaForm::Edit18KeyPress), 0, 1);
    ampl->addWidget(label(" ", "Label28"), 0, 2);
    ampl->addWidget(label("Ki"), 1, 0);
    ampl->addWidget(MakeEdit("Edit16", &TScanParaForm::Edit16KeyPress), 1, 1);
    ampl->addWidget(label("Kp"), 2, 0);
    ampl->addWidget(MakeEdit("Edit15", &TScanParaForm::Edit15KeyPress), 2, 1);
    pageControl_->addTab(amplPage, "ampl.");

    auto* freqPage = new QWidget;
    freqPage->setObjectName("FreqPage");
    auto* freq = new QGridLayout(freqPage);
    freq->addWidget(label("Ref."), 0, 0);
    freq->addWidget(MakeEdit("Edit22", &TScanParaForm::Edit22KeyPress), 0, 1);
    freq->addWidget(label("Hz"), 0, 2);
    freq->addWidget(label("Kp"), 1, 0);
    freq->addWidget(MakeEdit("Edit19", &TScanParaForm::Edit19KeyPress), 1, 1);
    pageControl_->addTab(freqPage, "freq.");
    // The edit's own rules refuse frequency setpoints outside these limits before Edit22KeyPress
    // stores anything.
    edits_["Edit22"]->Rules.Min = FreqSetpointMin;
    edits_["Edit22"]->Rules.Max = FreqSetpointMax;

    auto* kelvinPage = new QWidget;
    kelvinPage->setObjectName("KelvinPage");
    auto* kelvin = new QGridLayout(kelvinPage);
    checkBox1_ = new QCheckBox("Feedback On", kelvinPage);
    checkBox1_->setObjectName("CheckBox1");
    connect(checkBox1_, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
    kelvin->addWidget(checkBox1_, 0, 0, 1, 3);
    kelvin->addWidget(label("Ki"), 1, 0);
    kelvin->addWidget(MakeEdit("Edit10", &TScanParaForm::Edit10KeyPress), 1, 1);
    kelvin->addWidget(label("Ref.", "Label4"), 2, 0);
    kelvin->addWidget(MakeEdit("Edit11", &TScanParaForm::Edit11KeyPress), 2, 1);
    kelvin->addWidget(label("V", "Label5"), 2, 2);
    pageControl_->addTab(kelvinPage, "Kelvin");
    // Ki and the reference of the Kelvin loop each get a symmetric range around zero in the edit's
    // rules.
    edits_["Edit10"]->Rules.Min = -KelvinKiLimit;
    edits_["Edit10"]->Rules.Max = KelvinKiLimit;
    edits_["Edit11"]->Rules.Min = -KelvinRefLimit;
    edits_["Edit11"]->Rules.Max = KelvinRefLimit;

    // "FastZ" (type 29 controllers): the setpoint mirror here; the fast loop's
    // own edits (Kp, Ki, Td/alpha and their prefixes) join it with that loop.
    fastZPage_ = new QWidget;
    fastZPage_->setObjectName("FastZPage");
    auto* fastZ = new QGridLayout(fastZPage_);
    fastZ->addWidget(label("Ref."), 0, 0);
    auto* edit21 = MakeEdit("Edit21", &TScanParaForm::Edit21KeyPress);
    // Every key typed here reaches Edit1 as well.
    connect(edit21, &QLineEdit::textEdited, this, [this, edit21] {
        // Text and colour go to Edit1 as they are typed, so both edits show the same pending
        // state. Enter on Edit21 then runs Edit1's handler through Edit21KeyPress.
        TNumericEdit* edit1 = edits_.at("Edit1");
        edit1->setText(edit21->text());
        edit1->SetColor(edit21->Color());
    });
    fastZ->addWidget(edit21, 0, 1);
    fastZ->addWidget(label("", "Label37"), 0, 2);
    // The FastZ page gets a getter rather than the device itself, so it always asks for the
    // current device.
    fastZ_ = new TFastZPage(
        fastZ, [this] { return Device(); }, this);
    // The FastZ page's labels act as the z page's bias-pulse and approach-Ki toggles.
    fastZ_->Label35DblClick = [this] { Label11DblClick(); };
    fastZ_->Label29Click = [this] { Label19Click(); };
    pageControl_->addTab(fastZPage_, "FastZ");
    // The level page is given the tab widget together with getters for the device and the workers.
    levelPage_ = new TLevelPage(
        pageControl_, [this] { return Device(); }, [this] { return Workers(); }, this);

    // These three labels are the clickable toggles in eventFilter. Their background shows the
    // toggle state through SetLabelBackground.
    for (const char* name : {"Label19", "Label11", "Label28"})
        labels_.at(name)->setAutoFillBackground(true);
    // The rows of each page sit together at its top left, as on the
    // geometry rows above; the space left over stays below and to the right.
    for (QGridLayout* page : {z, ampl, freq, kelvin, fastZ}) {
        // Stretch goes to the first unused row and column, so the controls stay packed at the top
        // left.
        page->setRowStretch(page->rowCount(), 1);
        page->setColumnStretch(page->columnCount(), 1);
    }

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(geometry);
    layout->addWidget(pageControl_);
    // The status controls are appended below the tab widget in the same vertical layout.
    BuildStatusControls(layout);
    // The status line goes below the pages with the status display.
}

TNumericEdit* TScanParaForm::Edit(const QString& name) const
{
    // The pixel edit sits inside the combo box and is not in edits_, so it is reached by the combo
    // box's name.
    if (name == "ComboBox1")
        return pixelEdit_;
    const auto it = edits_.find(name);
    // Unknown names give null. EnterText relies on this to return false.
    return it != edits_.end() ? it->second : nullptr;
}

bool TScanParaForm::EnterText(const QString& name, const QString& text)
{
    TNumericEdit* edit = Edit(name);
    // False for an unknown name, and otherwise whatever the edit's Apply reports for the text.
    return edit != nullptr && edit->Apply(text);
}

QLabel* TScanParaForm::Label(const QString& name) const
{
    const auto it = labels_.find(name);
    return it != labels_.end() ? it->second : nullptr;
}

QAbstractButton* TScanParaForm::Button(const QString& name) const
{
    const auto it = buttons_.find(name);
    return it != buttons_.end() ? it->second : nullptr;
}

// ---- start and exit ---------------------------------------------------------------------

void TScanParaForm::FormCreate()
{
    // UniqueConnection keeps a repeated FormCreate from connecting the clamp signal twice and
    // marking the range red twice.
    if (TDeviceWorkers* workers = Workers())
        connect(&workers->GoXYThread(), &TGoXYThread::rangeClamped, this, &TScanParaForm::WMRangeClamped,
                Qt::UniqueConnection);
    TInOutForm* device = Device();
    if (device != nullptr) {
        connect(device, &TInOutForm::scalesReloaded, this, &TScanParaForm::ScalesReloaded, Qt::UniqueConnection);
    }

    // The window's position is restored only when a settings file exists. Otherwise it keeps where
    // the window system put it.
    if (MainIni)
        move(MainIni->ReadFormPosLeft(ScanParaSection, DefaultFormPos),
             MainIni->ReadInteger(ScanParaSection, "FormPosTop", DefaultFormPos));
    ShowChannelUnits();
    // Every registered edit starts at "0" before the saved values are replayed. The pixel edit is
    // not in edits_ and is not touched.
    for (auto& [name, edit] : edits_)
        edit->setText("0");

    // The fast-z loop's saved edits and prefixes are restored here on a type 29 controller.
    const bool type29 = device != nullptr && device->Caps.Type29();
    // The FastZ tab is hidden on any controller that is not type 29, and also when no device
    // exists.
    pageControl_->setTabVisible(pageControl_->indexOf(fastZPage_), type29);
    fastZ_->FormCreate();
    levelPage_->FormCreate();

    // Enters Edit1, Edit5, Edit6 and Edit2 from the per-mode keys. The plain "Edit2" key entered
    // next then overrides the per-mode bias.
    LoadFeedbackSets();
    // The bias drives the sample: without a stored value it starts at 0 V.
    EnterText("Edit2", ReadText(FeedParaSection, "Edit2", "0"));
    // The saved prefix defaults to a single space, which is then joined to the unit of the
    // amplitude input channel.
    labels_.at("Label28")->setText(ReadText(FeedParaSection, "Label28Pre", " ") + ResonanceInputUnit());

    EnterText("Edit16", ReadText(FeedParaSection, "Edit16", "1"));
    // The text and the tag are set before the Enter: that Enter turns the saved text into the
    // setpoint with the saved tag, before ShowAmplParams takes the tag from the label again.
    edits_.at("Edit18")->setText(ReadText(FeedParaSection, "Edit18", "0"));
    edit18Tag_ = MainIni ? MainIni->ReadInteger(FeedParaSection, "Edit18Tag", 0) : 0;
    Edit18KeyPress(EditKey::Enter);
    EnterText("Edit15", ReadText(FeedParaSection, "Edit15", "0"));
    EnterText("Edit22", ReadText(FeedParaSection, "Edit22", "0"));
    EnterText("Edit19", ReadText(FeedParaSection, "Edit19", "0"));

    const bool kelvinOffset = MainIni && MainIni->ReadBool(FeedParaSection, "KelvinOffset", false);
    // Without KelvinOffset the reference is forced to 0 and its row is hidden, so no saved
    // reference can take effect.
    if (kelvinOffset) {
        EnterText("Edit11", ReadText(FeedParaSection, "Edit11", "0"));
    } else {
        EnterText("Edit11", "0");
        for (const char* name : {"Label4", "Label5"})
            labels_.at(name)->hide();
        edits_.at("Edit11")->hide();
    }
    EnterText("Edit10", ReadText(FeedParaSection, "Edit10", "0"));

    // Full frames from the first line.
    ScanParams.LineScan = false;
    ScanParams.CurrentLine = 1;
    // The saved values come one at a time: on their way to the saved frame
    // the geometry may pass through one that does not fit, so only a value
    // that makes the frame worse is refused here.
    ScanParams.GeometryUnset = false;
    // While replaying_ is set, AcceptGeometry also lets through a value that leaves an already
    // invalid frame invalid. The order is pixels, centres, speed, range, angle.
    replaying_ = true;
    EnterText("ComboBox1", ReadText(ScanParaSection, "ComboBox1", "128"));
    EnterText("Edit7", ReadText(ScanParaSection, "Edit7", "100"));
    EnterText("Edit8", ReadText(ScanParaSection, "Edit8", "1"));
    EnterText("Edit4", ReadText(ScanParaSection, "Edit4", "1"));
    EnterText("Edit3", ReadText(ScanParaSection, "Edit3", "100"));
    EnterText("Edit9", ReadText(ScanParaSection, "Edit9", "0"));
    // From here on each geometry value is judged strictly again.
    replaying_ = false;
    // Starts with the coarse step. Shift on a button or on the wheel switches it per use.
    StepFactor = StepFactorCoarse;

    toolButtons_->Load();
    BuildApproachMenus();
    // Still to come with their pieces: the fly height, the level mode and slopes.
    pageControl_->setCurrentIndex(0);

    // A second try once every other value is in place.
    if (pixelEdit_->Color() == EditColor::Red)
        ComboBox1KeyPress(EditKey::Enter);
    // Refused values are still red from the replay. They are entered once more now that the other
    // values are in place, and this time strictly, since replaying_ is off.
    if (edits_.at("Edit3")->Color() == EditColor::Red)
        Edit3KeyPress(EditKey::Enter);

    // A second program instance (InstanceNumber 0 or more) gets a shorter window and a hidden
    // range edit, and its number is shown in the display name.
    if (device != nullptr && device->InstanceNumber >= 0) {
        resize(width(), InstanceWindowHeight);
        edits_.at("Edit3")->hide();
        QGuiApplication::setApplicationDisplayName("QVT " + QString::number(device->InstanceNumber));
    }

    // The status timer starts only when everything is loaded, and created_ allows FormDestroy to
    // save.
    wenigWichtigTimer_.start();
    created_ = true;
}

void TScanParaForm::FormDestroy()
{
    // Both timers stop even when FormCreate never ran, so no tick reaches a window that is going
    // away.
    wenigWichtigTimer_.stop();
    timer1_.stop();
    // Without a completed FormCreate the edits still hold the placeholder "0", so nothing is
    // saved.
    if (!created_ || MainIni == nullptr)
        return;
    levelPage_->FormDestroy();
    for (const char* name : {"Edit2", "Edit18", "Edit16", "Edit15", "Edit22", "Edit19"}) {
        const TNumericEdit* edit = edits_.at(name);
        // Only accepted (white) values are saved. Red or pending text would store something the
        // controller never ran.
        if (edit->Color() != EditColor::White)
            continue;
        MainIni->WriteString(FeedParaSection, name, edit->text());
        // The prefix tag is saved alongside Edit18's text, because the text alone does not tell
        // its scale.
        if (edit->objectName() == "Edit18")
            MainIni->WriteInteger(FeedParaSection, "Edit18Tag", edit18Tag_);
    }
    // "ScanPara"/"Level" is written here once the level page exists.
    MainIni->WriteInteger(ScanParaSection, "FormPosLeft", x());
    MainIni->WriteInteger(ScanParaSection, "FormPosTop", y());
}

// ---- common parts -------------------------------------------------------------------------

bool TScanParaForm::ParseEdit(TNumericEdit* edit, double& value)
{
    // Parsing uses the edit's own Rules, so a value outside an edit's limits counts as a parse
    // failure.
    return ParseEditValue(edit->text(), edit->Rules, value);
}

void TScanParaForm::SaveText(const char* section, const QString& key, TNumericEdit* edit)
{
    WriteText(section, key, edit->text());
}

bool TScanParaForm::PrepareScan()
{
    TDeviceWorkers* device = Workers();
    // Without workers there is no scan to prepare, and that counts as success.
    return device == nullptr || device->PrepareScan();
}

int TScanParaForm::ActiveMode() const
{
    // The mode is passed through ValidFeedbackMode before it is used as a set index.
    return ValidFeedbackMode(MicroscopeState.FeedbackMode);
}

TFeedbackSet TScanParaForm::ActiveSet() const
{
    TInOutForm* device = Device();
    if (device == nullptr)
        return MicroscopeState.FeedbackSets[FeedbackSetIndex(ActiveMode())];
    // The whole active set is copied under the lock, so the caller gets a consistent record even
    // while another thread sends from it.
    std::lock_guard lock(device->FeedbackState.Mutex);
    return MicroscopeState.FeedbackSets[FeedbackSetIndex(ActiveMode())];
}

void TScanParaForm::SetActiveSetField(float TFeedbackSet::*field, double value)
{
    // Other threads send the record from the active set (the scan thread
    // twice per lift-pass line), under the record's lock.
    TInOutForm* device = Device();
    if (device == nullptr) {
        // Without a device nobody else shares the set, so it is written without a lock. The value
        // is narrowed to float as in the record.
        MicroscopeState.FeedbackSets[FeedbackSetIndex(ActiveMode())].*field = static_cast<float>(value);
        return;
    }
    std::lock_guard lock(device->FeedbackState.Mutex);
    MicroscopeState.FeedbackSets[FeedbackSetIndex(ActiveMode())].*field = static_cast<float>(value);
}

void TScanParaForm::UpdateFeedback()
{
    if (TInOutForm* device = Device())
        device->UpdateFeedback();
}

// ---- geometry -------------------------------------------------------------------------------

void TScanParaForm::ShowChannelUnits()
{
    // The unit labels follow the bias, X and Y channels of the channel table. ScalesReloaded calls
    // this again after a reload.
    labels_.at("Label23")->setText(ChannelTable[SlotBias].UnitName);
    labels_.at("Label6")->setText(ChannelTable[SlotX].UnitName);
    labels_.at("Label14")->setText(ChannelTable[SlotX].UnitName);
    labels_.at("Label13")->setText(ChannelTable[SlotY].UnitName);
}

void TScanParaForm::ScalesReloaded()
{
    // The range goes through the new X/Y factors again, so the running scan
    // and the range shown follow the reloaded table.
    Edit3KeyPress(EditKey::Enter);
    // A frame the new limits cut is not scanned on at clamped places.
    if (TDeviceWorkers* workers = Workers())
        workers->GoXYThread().StopScanOutsideRange();
    ShowChannelUnits();
    // Run last, after the units are shown, so the feedback words are rebuilt against the new
    // table.
    ReapplyScaledLimits();
}

void TScanParaForm::ReapplyScaledLimits()
{
    // The record's words are made from the new scales and limited as at
    // Enter: a setpoint beyond its input's new range, and the Ki it scales, a
    // Kelvin reference beyond its new word and an amplitude setpoint beyond
    // its input are kept as the limits the controller now runs; the edits
    // show them and the settings keep them.
    const int m = ActiveMode();
    // The set and the Kelvin reference are captured before the send, so a change after
    // UpdateFeedback shows what the device limited.
    const TFeedbackSet before = ActiveSet();
    const float kelvinBefore = MicroscopeState.KelvinRef;
    UpdateFeedback();
    ShowFeedbackParams();
    ShowKelvinParams();
    ShowAmplParams();
    // Only the values the device changed are written back, under the current mode's key. Untouched
    // values keep their saved text.
    if (ActiveSet().Setpoint != before.Setpoint)
        WriteText(FeedParaSection, FeedbackSetKey("Edit1", m), edits_.at("Edit1")->text());
    if (ActiveSet().Ki != before.Ki)
        WriteText(FeedParaSection, Edit5Key(m), edits_.at("Edit5")->text());
    if (MicroscopeState.KelvinRef != kelvinBefore)
        SaveText(FeedParaSection, "Edit11", edits_.at("Edit11"));
    // Edit21 is brought in line with the re-shown Edit1.
    MirrorEdit1ToEdit21();
    // The lift rides on Z: its reach is Z's new span.
    levelPage_->ReapplyFlyHeight();
}

void TScanParaForm::ShowScanParams()
{
    // Each field is read atomically from ScanParams. The angle is turned into degrees with the
    // offset angle read from the settings on every call.
    edits_.at("Edit3")->setText(RangeText(ScanParams.Range.load()));
    edits_.at("Edit4")->setText(SpeedText(ScanParams.Speed.load()));
    edits_.at("Edit7")->setText(RangeText(ScanParams.XCenter.load()));
    edits_.at("Edit8")->setText(RangeText(ScanParams.YCenter.load()));
    edits_.at("Edit9")->setText(AngleText(ScanAngleToDegrees(ScanParams.Angle.load(), OffsAngle(MainIni))));
}

bool TScanParaForm::AcceptGeometry(TNumericEdit* edit, const std::function<void(TScanSetup&)>& propose)
{
    // Judged by the geometry the value makes, whatever the one before was:
    // an invalid frame is no licence for another invalid value (except on
    // the way through the saved values at start-up).
    const TScanSetup current = CurrentScanSetup(ScanParams);
    TScanSetup proposed = current;
    propose(proposed);
    const TScanPlan plan = PlanScan(proposed, 0);
    // For example, during replay a range saved for a 512-pixel frame may arrive while the centres
    // still make the frame invalid. It passes because the current plan is not Ok either.
    if (plan.Ok() || (replaying_ && !PlanScan(current, 0).Ok())) {
        edit->setToolTip(QString());
        // Outside replay an accepted value means the geometry is set. During replay the flag is
        // left as the refusals set it.
        if (!replaying_)
            ScanParams.GeometryUnset = false;
        return true;
    }
    if (replaying_)
        ScanParams.GeometryUnset = true;
    // The refusal reason goes into the edit's tooltip, and a later accepted value clears it.
    edit->setToolTip(QString::fromLatin1(ScanRefusalText(plan)));
    edit->MarkRefused();
    return false;
}

void TScanParaForm::GeometryEdit(TNumericEdit* edit, EditKey key,
                                 const std::function<void(TScanSetup&, double)>& propose,
                                 const std::function<void(double)>& store)
{
    if (key == EditKey::Escape) {
        // Escape shows all stored geometry values again, not just this edit's, and takes back its
        // colour.
        ShowScanParams();
        edit->SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
        return;
    }
    // The propose lambda captures the parsed value, so AcceptGeometry judges exactly the number
    // that store writes afterwards.
    if (!AcceptGeometry(edit, [&](TScanSetup& s) { propose(s, value); }))
        return;
    try {
        // An exception from store or PrepareScan marks the edit refused and skips saving. A value
        // already stored by then stays in ScanParams.
        store(value);
        PrepareScan();
        ShowScanParams();
        edit->MarkAccepted();
        // Saved under the edit's object name, the same key FormCreate replays it from.
        SaveText(ScanParaSection, edit->objectName(), edit);
    } catch (const std::exception&) {
        edit->MarkRefused();
    }
}

void TScanParaForm::StoreRange(double range)
{
    // The factors and the linearisation are read from the stored range: it
    // goes first.
    ScanParams.Range = static_cast<float>(range);
    if (SetScanRange)
        SetScanRange(range);
}

bool TScanParaForm::TakeArea(const TScanArea& area)
{
    TNumericEdit* edit = edits_.at("Edit3");
    // A range of 0 or below would turn the image inside out.
    if (area.Range <= 0.0) {
        edit->MarkRefused();
        return false;
    }
    // Judged with the calibrated sensitivities of the new range; nothing is
    // taken before it is accepted.
    if (!AcceptGeometry(edit, [&](TScanSetup& s) {
            s.Area = area;
            // The hook puts the new range's calibrated factors into the proposed setup, so the
            // test uses the factors the scan will have.
            if (ProposeRangeFactors)
                ProposeRangeFactors(area.Range, s);
        }))
        return false;
    try {
        // A running scan takes the frame from its next line, with the
        // coefficients of its range (not the ones before).
        TDeviceWorkers* device = Workers();
        // Constructed before the centres and range are written and destroyed at the end of the try
        // block, so all three writes happen while it is alive.
        const TGoXYThread::TChange change(device != nullptr ? &device->GoXYThread() : nullptr);
        ScanParams.XCenter = static_cast<float>(area.XCenter);
        ScanParams.YCenter = static_cast<float>(area.YCenter);
        StoreRange(area.Range);
        // White first: a range the scan cannot take turns it red meanwhile.
        edit->SetColor(EditColor::White);
        PrepareScan();
        // The result is whether the edit is still white after PrepareScan.
        return edit->Color() == EditColor::White;
    } catch (const std::exception&) {
        edit->MarkRefused();
        return false;
    }
}

void TScanParaForm::Edit3KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit3");
    if (key == EditKey::Escape) {
        ShowScanParams();
        edit->SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
        return;
    }
    // Only the range changes here; the centres are taken as they stand. TakeArea does all the
    // storing, so this method only shows, colours and saves.
    if (!TakeArea({value, ScanParams.XCenter.load(), ScanParams.YCenter.load()}))
        return;
    ShowScanParams();
    edit->MarkAccepted();
    SaveText(ScanParaSection, "Edit3", edit);
}

void TScanParaForm::ReenterRange()
{
    // Enters the stored area again unchanged, so it is judged anew, for example with other
    // factors. Nothing is saved to the settings.
    if (TakeArea({ScanParams.Range.load(), ScanParams.XCenter.load(), ScanParams.YCenter.load()}))
        ShowScanParams();
}

bool TScanParaForm::EnterScanArea()
{
    // Edit7, Edit8 and Edit3 give v[0], v[1] and v[2] (x, y, range). The TScanArea below takes
    // them as range, x, y.
    const std::array<TNumericEdit*, 3> edits = {edits_.at("Edit7"), edits_.at("Edit8"), edits_.at("Edit3")};
    std::array<double, 3> v{};
    bool parsed = true;
    // Every edit is parsed even after a failure, so each bad one turns red at once.
    for (size_t i = 0; i < edits.size(); ++i)
        if (!ParseEdit(edits[i], v[i])) {
            edits[i]->MarkRefused();
            parsed = false;
        }
    // All three are taken together or none is. A single parse failure stops the change before
    // TakeArea.
    if (!parsed || !TakeArea({v[2], v[0], v[1]}))
        return false;
    ShowScanParams();
    for (TNumericEdit* edit : edits) {
        edit->MarkAccepted();
        SaveText(ScanParaSection, edit->objectName(), edit);
    }
    return true;
}

void TScanParaForm::Edit4KeyPress(EditKey key)
{
    // The speed is cast to float in the proposal too, so the judged value is exactly the one
    // ScanParams will hold.
    GeometryEdit(
        edits_.at("Edit4"), key, [](TScanSetup& s, double v) { s.Speed = static_cast<float>(v); },
        [](double v) { ScanParams.Speed = static_cast<float>(v); });
}

void TScanParaForm::Edit7KeyPress(EditKey key)
{
    // The same float cast as the speed, so judgement and storage agree.
    GeometryEdit(
        edits_.at("Edit7"), key, [](TScanSetup& s, double v) { s.Area.XCenter = static_cast<float>(v); },
        [](double v) { ScanParams.XCenter = static_cast<float>(v); });
}

void TScanParaForm::Edit7Enter(TNumericEdit* sender)
{
    // The frame is dropped while the centre edit has focus and comes back when focus leaves.
    // eventFilter calls this for Edit7 and Edit8.
    sender->setFrame(false);
}

void TScanParaForm::Edit7Exit(TNumericEdit* sender)
{
    sender->setFrame(true);
}

void TScanParaForm::Edit8KeyPress(EditKey key)
{
    GeometryEdit(
        edits_.at("Edit8"), key, [](TScanSetup& s, double v) { s.Area.YCenter = static_cast<float>(v); },
        [](double v) { ScanParams.YCenter = static_cast<float>(v); });
}

void TScanParaForm::Edit9KeyPress(EditKey key)
{
    // The typed degrees are turned into the stored angle with the settings file's offset angle,
    // and the same conversion is used for judging and for storing.
    const auto angle = [](double v) { return static_cast<float>(ScanAngleFromDegrees(v, OffsAngle(MainIni))); };
    GeometryEdit(
        edits_.at("Edit9"), key, [angle](TScanSetup& s, double v) { s.Angle = angle(v); },
        [angle](double v) { ScanParams.Angle = angle(v); });
}

void TScanParaForm::ComboBox1KeyPress(EditKey key)
{
    if (key == EditKey::Escape) {
        // Escape puts the stored count back into the combo box's text.
        comboBox1_->setEditText(QString::number(ScanParams.Pixels.load()));
        pixelEdit_->SetColor(EditColor::White);
        return;
    }
    const TPixelEntry entry = ParsePixelEntry(pixelEdit_->text());
    if (entry.Result != TPixelEntry::Ok) {
        pixelEdit_->MarkRefused();
        return;
    }
    // The parsed count replaces the typed text, so what is shown is what gets judged.
    comboBox1_->setEditText(QString::number(entry.Pixels));
    // Entering the stored count again is accepted at once, without pausing the scan or touching
    // the buffers.
    if (entry.Pixels == ScanParams.Pixels.load()) {
        pixelEdit_->MarkAccepted();
        return;
    }
    // Judged before the scan is paused: a refused count leaves it running.
    if (!AcceptGeometry(pixelEdit_, [&](TScanSetup& s) { s.Pixels = entry.Pixels; }))
        return;
    // ChangePixels may still fail, when a buffer cannot be allocated. The edit then turns red even
    // though the new count is already stored.
    if (ChangePixels(entry.Pixels))
        pixelEdit_->MarkAccepted();
    else
        pixelEdit_->MarkRefused();
}

void TScanParaForm::ComboBox1Change()
{
    // A silver edit is skipped when an item is picked; any other colour takes the pick as an
    // Enter.
    if (pixelEdit_->Color() != EditColor::Silver)
        ComboBox1KeyPress(EditKey::Enter);
}

bool TScanParaForm::ChangePixels(int pixels)
{
    TDeviceWorkers* device = Workers();
    // The scan thread reads the pixel count and the buffers while it runs.
    const bool running = device != nullptr && device->PauseScan();

    const int old = ScanParams.Pixels.load();
    // With a stored count of zero or below the line counters are not rescaled, but the new count
    // is still stored.
    if (old > 0) {
        ScanParams.CurrentLine = static_cast<int16_t>(RescaleLineCounter(ScanParams.CurrentLine.load(), pixels, old));
        if (device != nullptr) {
            TShowThread& show = device->ShowThread();
            show.FirstLine = RescaleLineCounter(show.FirstLine.load(), pixels, old);
            show.Line = RescaleLineCounter(show.Line.load(), pixels, old);
        }
        // The fast scan's line counter is rescaled here too once the fast scan exists.
    }
    ScanParams.Pixels = static_cast<int16_t>(pixels);
    // Stored in the settings before the buffers are allocated, so it is kept even when allocation
    // fails.
    if (MainIni)
        MainIni->WriteInteger(ScanParaSection, "ComboBox1", pixels);
    comboBox1_->setEditText(QString::number(pixels));
    comboBox1_->repaint();

    PrepareScan();
    bool allocated = true;
    if (device != nullptr) {
        TImageChannels& channels = device->GoXYThread().Channels;
        for (int i = 0; i < TImageChannels::Count(); ++i) {
            // Only channels that already have a buffer get a new one of pixels by pixels. A
            // failure on any of them makes the result false.
            if (channels[i].HasBuffer() && !channels[i].AllocBuffers(pixels, pixels))
                allocated = false;
        }
    }
    if (!allocated)
        ShowMessage(MsgKind::Information, NotEnoughMemoryText);
    if (ResizeImageWindows)
        ResizeImageWindows();
    // `running` can only be true with a non-null device, so the restart needs no check.
    if (running)
        device->StartScan();
    return allocated;
}

void TScanParaForm::WMRangeClamped()
{
    // The scan thread reported that the range was clamped, so the range edit shows it as refused.
    edits_.at("Edit3")->MarkRefused();
}

void TScanParaForm::WMSetPixels(int pixels)
{
    comboBox1_->setEditText(QString::number(pixels));
    // A count sent from outside goes through the same Enter path as a typed one, with the same
    // geometry test and buffer allocation.
    ComboBox1KeyPress(EditKey::Enter);
}

// ---- feedback sets ------------------------------------------------------------------------

void TScanParaForm::LoadFeedbackSets()
{
    if (MainIni) {
        TInOutForm* device = Device();
        std::unique_lock<std::mutex> lock;
        // The lock is taken only when a device exists and is released when the block ends, before
        // the edits below enter values that take the lock again themselves.
        if (device != nullptr)
            lock = std::unique_lock(device->FeedbackState.Mutex);
        ReadFeedbackSets(*MainIni, MicroscopeState);
    }
    const int m = ActiveMode();
    // The active mode's saved values are entered through the edits, so each one is parsed, limited
    // and sent as if typed.
    EnterText("Edit1", ReadText(FeedParaSection, FeedbackSetKey("Edit1", m), "0"));
    EnterText("Edit5", ReadText(FeedParaSection, FeedbackSetKey("Edit5", m), "0"));
    EnterText("Edit6", ReadText(FeedParaSection, FeedbackSetKey("Edit6", m), "0"));
    EnterText("Edit2", ReadText(FeedParaSection, FeedbackSetKey("Edit2", m), "0"));
    // Without a settings file the default amplitude is used.
    MicroscopeState.NC100ProcentAmpl =
        static_cast<float>(MainIni ? MainIni->ReadFloat(FeedParaSection, "NC100ProcentAmpl", DefaultNC100ProcentAmpl)
                                   : DefaultNC100ProcentAmpl);
}

void TScanParaForm::StoreKeptFeedbackSet()
{
    if (!MainIni)
        return;
    // A setting the controller could not run (a gain beyond 1e9, a setpoint
    // beyond the input) was kept as what it runs when the set went out: the
    // settings say that, as they do for a typed value.
    const int m = ActiveMode();
    const TFeedbackSet set = ActiveSet();
    struct TField {
        const char* Edit;
        QString Key;
        float Value;
    };
    // Each read defaults to the value the set now holds, so a missing key compares equal and
    // writes nothing.
    for (const TField& f : {TField{"Edit1", FeedbackSetKey("Edit1", m), set.Setpoint},
                            TField{"Edit5", Edit5Key(m), set.Ki}, TField{"Edit6", FeedbackSetKey("Edit6", m), set.Kp}})
        if (static_cast<float>(MainIni->ReadFloat(FeedParaSection, f.Key, f.Value)) != f.Value)
            WriteText(FeedParaSection, f.Key, edits_.at(f.Edit)->text());
}

void TScanParaForm::ClearFeedbackEditMarks()
{
    // The values shown are those of the new mode: nothing is pending any more.
    for (const char* name : {"Edit1", "Edit21", "Edit2", "Edit5", "Edit6"})
        edits_.at(name)->SetColor(EditColor::White);
}

void TScanParaForm::ShowFeedbackParams()
{
    const int mode = ActiveMode();
    const TFeedbackSet set = ActiveSet();
    // The setpoint goes to Edit1 and its FastZ mirror Edit21 as the same text.
    const QString setpoint = GeneralText(set.Setpoint, 5);
    edits_.at("Edit1")->setText(setpoint);
    edits_.at("Edit21")->setText(setpoint);
    labels_.at("Label21")->setText(MicroscopeState.ModeUnit);
    labels_.at("Label37")->setText(MicroscopeState.ModeUnit);
    // A bias in volts is shown with 3 decimals and any other unit with none, so 0.25 V reads
    // 0.250.
    const int biasDecimals = labels_.at("Label23")->text() == "V" ? 3 : 0;
    edits_.at("Edit2")->setText(FixedPointText(set.Bias, 5, biasDecimals));
    edits_.at("Edit5")->setText(GeneralText(set.Ki, 6));
    edits_.at("Edit6")->setText(GeneralText(set.Kp, 6));
    setWindowTitle("Parameter " + MicroscopeState.ModeName);

    TFeedbackHintInput in;
    in.Mode = mode;
    in.Setpoint = set.Setpoint;
    in.Ki = set.Ki;
    in.NC100ProcentAmpl = MicroscopeState.NC100ProcentAmpl;
    in.Cantilever = CantileverParams;
    // An invalid feedback channel falls back to the mode's default input for the scale the hints
    // use.
    const TIOScale& input = ChannelScale(MicroscopeState.FeedbackChannel.load(), DefaultFeedbackInput(mode));
    in.InputUnit = input.UnitName;
    in.InputFactor = input.Factor.load();
    in.ZUnit = ChannelTable[SlotZ].UnitName;
    in.ZFactor = ChannelTable[SlotZ].Factor.load();
    const TFeedbackHints hints = FeedbackHints(in);
    // Tooltips change only when FeedbackHints reports a change, so an existing hint stays
    // otherwise.
    if (hints.SetpointChanged)
        edits_.at("Edit1")->setToolTip(hints.Setpoint);
    if (hints.KiChanged)
        edits_.at("Edit5")->setToolTip(hints.Ki);
}

void TScanParaForm::MirrorEdit1ToEdit21()
{
    const TNumericEdit* edit1 = edits_.at("Edit1");
    TNumericEdit* edit21 = edits_.at("Edit21");
    edit21->setText(edit1->text());
    // The colour is copied with the text, so a refused Edit1 is also red on the FastZ page.
    edit21->SetColor(edit1->Color());
}

void TScanParaForm::Edit1KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit1");
    double value = 0.0;
    if (key == EditKey::Escape) {
        ShowFeedbackParams();
        edit->SetColor(EditColor::White);
    } else if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
    } else {
        const int m = ActiveMode();
        // Ki is read before the send. UpdateFeedback may limit Ki once the setpoint scales it, and
        // the comparison below finds that.
        const float kiBefore = ActiveSet().Ki;
        SetActiveSetField(&TFeedbackSet::Setpoint, value);
        UpdateFeedback();
        ShowFeedbackParams();
        edit->MarkAccepted();
        // Ki is scaled by the setpoint: one the new setpoint takes beyond the
        // controller's limit is kept, and stored, as the limit it runs.
        if (ActiveSet().Ki != kiBefore)
            WriteText(FeedParaSection, Edit5Key(m), edits_.at("Edit5")->text());
        // In the two NC-AFM modes the resonance view is redrawn, and NC100ProcentAmpl is saved
        // after that redraw.
        if ((m == FeedbackNcAFMR || m == FeedbackNcAFMX) && DrawResonance) {
            DrawResonance();
            if (MainIni)
                MainIni->WriteFloat(FeedParaSection, "NC100ProcentAmpl", MicroscopeState.NC100ProcentAmpl);
        }
        WriteText(FeedParaSection, FeedbackSetKey("Edit1", m), edit->text());
        LoopChanged();
    }
    // Mirrors on every path (Escape, refusal or acceptance), so Edit21 always agrees with Edit1.
    MirrorEdit1ToEdit21();
}

void TScanParaForm::LoopChanged()
{
    TInOutForm* device = Device();
    // The hook is optional. Without a device or a hook, a loop change notifies nobody.
    if (device != nullptr && device->LoopChanged)
        device->LoopChanged();
}

void TScanParaForm::Edit21KeyPress(EditKey key)
{
    TNumericEdit* edit1 = edits_.at("Edit1");
    // Edit21's text goes to Edit1 first, so Edit1's handler judges what was typed on the FastZ
    // page.
    edit1->setText(edits_.at("Edit21")->text());
    Edit1KeyPress(key);
}

void TScanParaForm::Edit2KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit2");
    if (key == EditKey::Escape) {
        ShowFeedbackParams();
        edit->SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
        return;
    }
    // A closed tunnelling loop at 0 V feels no current and runs Z into the
    // sample: such a bias waits for the piezo to be retracted.
    if (TInOutForm* device = Device(); device != nullptr && device->LoopClosed() && TInOutForm::NoSignalAt(ActiveMode(), value)) {
        edit->MarkRefused();
        ShowMessage(MsgKind::Warning, NoTunnellingBiasText);
        return;
    }
    // The device window quantises the bias, sends it and keeps it in the set.
    if (TInOutForm* device = Device())
        device->SetBias(value);
    else
        SetActiveSetField(&TFeedbackSet::Bias, value);
    ShowFeedbackParams();
    // The bias is not saved here. FormDestroy writes it under "Edit2" if the edit is white then.
    edit->MarkAccepted();
}

void TScanParaForm::FeedbackGainEdit(TNumericEdit* edit, EditKey key, float TFeedbackSet::*field,
                                     const std::function<QString(int)>& settingsKey)
{
    if (key == EditKey::Escape) {
        ShowFeedbackParams();
        edit->SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
        return;
    }
    const int m = ActiveMode();
    SetActiveSetField(field, value);
    UpdateFeedback();
    ShowFeedbackParams();
    edit->MarkAccepted();
    // Saved under the mode that was active at the time of the key press.
    WriteText(FeedParaSection, settingsKey(m), edit->text());
    LoopChanged();
}

void TScanParaForm::Edit5KeyPress(EditKey key)
{
    FeedbackGainEdit(edits_.at("Edit5"), key, &TFeedbackSet::Ki, [this](int m) { return Edit5Key(m); });
}

QString TScanParaForm::Edit5Key(int mode) const
{
    // While approachKi_ is set, Ki is kept under the approach key of the mode.
    return approachKi_ ? ApproachKiKey(mode) : FeedbackSetKey("Edit5", mode);
}

void TScanParaForm::Edit6KeyPress(EditKey key)
{
    FeedbackGainEdit(edits_.at("Edit6"), key, &TFeedbackSet::Kp, [](int m) { return FeedbackSetKey("Edit6", m); });
}

void TScanParaForm::Label19Click()
{
    const int m = ActiveMode();
    TNumericEdit* edit = edits_.at("Edit5");
    // The Ki being left is saved under its own key first, then the other Ki is loaded, with "20"
    // when none was saved.
    if (!approachKi_) {
        WriteText(FeedParaSection, FeedbackSetKey("Edit5", m), edit->text());
        edit->setText(ReadText(FeedParaSection, ApproachKiKey(m), "20"));
    } else {
        WriteText(FeedParaSection, ApproachKiKey(m), edit->text());
        edit->setText(ReadText(FeedParaSection, FeedbackSetKey("Edit5", m), "20"));
    }
    // The flag is toggled before Edit5KeyPress, so that key press saves under the Ki key just
    // switched to.
    approachKi_ = !approachKi_;
    // Blue marks the approach Ki. Otherwise the label takes the button colour.
    SetLabelBackground(labels_.at("Label19"), approachKi_ ? QColor(Qt::blue) : palette().color(QPalette::Button));
    Edit5KeyPress(EditKey::Enter);
}

void TScanParaForm::Label11Click()
{
    TNumericEdit* edit = edits_.at("Edit2");
    // Nothing happens while the bias edit holds unaccepted text, so a pending value is not
    // overwritten.
    if (edit->Color() != EditColor::White)
        return;
    const int m = ActiveMode();
    if (!pulseBias_) {
        WriteText(FeedParaSection, FeedbackSetKey("Edit2", m), edit->text());
        // The pulse bias has one key for all modes, while the normal bias is kept per mode.
        edit->setText(ReadText(FeedParaSection, "Edit2Pulse", "0"));
    } else {
        WriteText(FeedParaSection, "Edit2Pulse", edit->text());
        edit->setText(ReadText(FeedParaSection, FeedbackSetKey("Edit2", m), "0"));
    }
    pulseBias_ = !pulseBias_;
    SetLabelBackground(labels_.at("Label11"), pulseBias_ ? QColor(Qt::blue) : palette().color(QPalette::Button));
    // The loaded bias goes through Edit2KeyPress, including the 0 V test while the loop is closed.
    Edit2KeyPress(EditKey::Enter);
}

void TScanParaForm::Label11DblClick()
{
    // Beeps before toggling the bias.
    Beep();
    Label11Click();
}

// ---- loop pages -----------------------------------------------------------------------------

void TScanParaForm::PageEdit(TNumericEdit* edit, EditKey key, const std::function<void(double)>& store,
                             const std::function<void()>& show, bool send)
{
    if (key == EditKey::Escape) {
        // Escape shows the page's stored values again through `show`.
        show();
        edit->SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    if (!ParseEdit(edit, value)) {
        edit->MarkRefused();
        return;
    }
    store(value);
    // With send false the value is only stored in MicroscopeState and shown, and reaches the
    // controller with the next UpdateFeedback.
    if (send)
        UpdateFeedback();
    show();
    edit->MarkAccepted();
}

void TScanParaForm::ShowAmplParams()
{
    // The tag is taken from the label's current prefix each time, so the setpoint is always shown
    // in the prefix on screen.
    edit18Tag_ = AmplPrefixTag(labels_.at("Label28")->text());
    edits_.at("Edit18")->setText(AmplSetpointText(MicroscopeState.AmplSetpoint, edit18Tag_));
    edits_.at("Edit16")->setText(GeneralText(MicroscopeState.AmplKi, 5));
    edits_.at("Edit15")->setText(GeneralText(MicroscopeState.AmplKp, 5));
}

void TScanParaForm::ShowFreqParams()
{
    // The frequency setpoint is shown 8 wide with 2 decimals.
    edits_.at("Edit22")->setText(FixedPointText(MicroscopeState.FreqSetpoint, 8, 2));
    edits_.at("Edit19")->setText(GeneralText(MicroscopeState.FreqKp, 5));
}

void TScanParaForm::ShowKelvinParams()
{
    edits_.at("Edit10")->setText(GeneralText(MicroscopeState.KelvinKi, 6));
    edits_.at("Edit11")->setText(GeneralText(MicroscopeState.KelvinRef, 6));
}

void TScanParaForm::Edit18KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit18");
    PageEdit(
        edit, key,
        [this](double v) { MicroscopeState.AmplSetpoint = static_cast<float>(AmplSetpointFromTyped(v, edit18Tag_)); },
        [this] { ShowAmplParams(); });
    // In mode 6 this is the setpoint the resonance tool marks on its spectrum.
    if (key == EditKey::Enter && edit->Color() == EditColor::White && ActiveMode() == FeedbackNcAFMPLL && DrawResonance)
        DrawResonance();
}

void TScanParaForm::Edit16KeyPress(EditKey key)
{
    PageEdit(
        edits_.at("Edit16"), key, [](double v) { MicroscopeState.AmplKi = static_cast<float>(v); },
        [this] { ShowAmplParams(); });
}

void TScanParaForm::Edit15KeyPress(EditKey key)
{
    PageEdit(
        edits_.at("Edit15"), key, [](double v) { MicroscopeState.AmplKp = static_cast<float>(v); },
        [this] { ShowAmplParams(); });
}

void TScanParaForm::Edit22KeyPress(EditKey key)
{
    PageEdit(
        edits_.at("Edit22"), key,
        [](double v) { MicroscopeState.FreqSetpoint = static_cast<float>(LimitFreqSetpoint(v)); },
        [this] { ShowFreqParams(); });
}

void TScanParaForm::Edit19KeyPress(EditKey key)
{
    PageEdit(
        edits_.at("Edit19"), key, [](double v) { MicroscopeState.FreqKp = static_cast<float>(v); },
        [this] { ShowFreqParams(); });
}

void TScanParaForm::Edit10KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit10");
    // The Kelvin loop's gain goes to the controller only while the loop is on.
    PageEdit(
        edit, key, [](double v) { MicroscopeState.KelvinKi = static_cast<float>(v); }, [this] { ShowKelvinParams(); },
        checkBox1_->isChecked());
    // Saved only after an accepted Enter. An Escape or a refusal leaves the settings as they were.
    if (key == EditKey::Enter && edit->Color() == EditColor::White)
        SaveText(FeedParaSection, "Edit10", edit);
}

void TScanParaForm::Edit11KeyPress(EditKey key)
{
    TNumericEdit* edit = edits_.at("Edit11");
    PageEdit(
        edit, key, [](double v) { MicroscopeState.KelvinRef = static_cast<float>(v); }, [this] { ShowKelvinParams(); });
    if (key == EditKey::Enter && edit->Color() == EditColor::White)
        SaveText(FeedParaSection, "Edit11", edit);
}

void TScanParaForm::Label28Click()
{
    QLabel* label = labels_.at("Label28");
    // An empty label has no prefix to step from, so a click does nothing.
    if (label->text().isEmpty())
        return;
    const QString prefix = NextAmplPrefix(label->text());
    // The prefix is saved in quotes, so a blank prefix keeps its space in the settings file.
    WriteText(FeedParaSection, "Label28Pre", '"' + prefix + '"');
    label->setText(prefix + ResonanceInputUnit());
    // The store converts the text with the old tag, since edit18Tag_ still matches the old prefix.
    // ShowAmplParams then takes the new prefix's tag and shows the same setpoint in it.
    Edit18KeyPress(EditKey::Enter);
}

void TScanParaForm::CheckBox1Click()
{
    TNumericEdit* bias = edits_.at("Edit2");
    if (checkBox1_->isChecked()) {
        // The Kelvin loop drives the bias while it is on.
        bias->setEnabled(false);
        MicroscopeState.KelvinOn = 1;
        // Turning the loop on re-enters Edit10, so the gain in the edit is sent, because the box
        // is now ticked.
        Edit10KeyPress(EditKey::Enter);
    } else {
        // Turning off zeroes the gain in the state but not in Edit10, so turning on again
        // re-enters the gain the edit still shows.
        MicroscopeState.KelvinKi = 0.0f;
        MicroscopeState.KelvinOn = 0;
        UpdateFeedback();
        bias->setEnabled(true);
        // The bias in the edit is entered again, so the controller gets the typed bias back.
        Edit2KeyPress(EditKey::Enter);
    }
}

// ---- step buttons and wheel -------------------------------------------------------------

void TScanParaForm::StepSet(const char* editName, float TFeedbackSet::*field, double value)
{
    // The field is set first, then the edit runs its own Enter, which parses, sends, shows and
    // saves the same value.
    SetActiveSetField(field, value);
    TNumericEdit* edit = edits_.at(editName);
    edit->setText(FloatText(value));
    edit->PressKey(EditKey::Enter);
}

void TScanParaForm::LBitBtn1Click()
{
    // Steps the setpoint by StepFactor from the value held in the set, not from the edit's text.
    StepSet("Edit1", &TFeedbackSet::Setpoint, StepSetpoint(ActiveSet().Setpoint, StepFactor, StepDirection::Down));
}

void TScanParaForm::RBitBtn1Click()
{
    StepSet("Edit1", &TFeedbackSet::Setpoint, StepSetpoint(ActiveSet().Setpoint, StepFactor, StepDirection::Up));
}

void TScanParaForm::LBitBtn5Click()
{
    StepSet("Edit5", &TFeedbackSet::Ki, StepGain(ActiveSet().Ki, StepFactor, StepDirection::Down));
}

void TScanParaForm::RBitBtn5Click()
{
    StepSet("Edit5", &TFeedbackSet::Ki, StepGain(ActiveSet().Ki, StepFactor, StepDirection::Up));
}

void TScanParaForm::LBitBtn6Click()
{
    StepSet("Edit6", &TFeedbackSet::Kp, StepGain(ActiveSet().Kp, StepFactor, StepDirection::Down));
}

void TScanParaForm::RBitBtn6Click()
{
    StepSet("Edit6", &TFeedbackSet::Kp, StepGain(ActiveSet().Kp, StepFactor, StepDirection::Up));
}

void TScanParaForm::LBitBtn2Click()
{
    // The bias step is based on the bias channel's quantum, so each step moves by whole output
    // steps.
    const double d = BiasStepQuantum(ChannelTable[SlotBias]);
    StepSet("Edit2", &TFeedbackSet::Bias, StepBias(ActiveSet().Bias, StepFactor, d, StepDirection::Down));
}

void TScanParaForm::RBitBtn2Click()
{
    const double d = BiasStepQuantum(ChannelTable[SlotBias]);
    StepSet("Edit2", &TFeedbackSet::Bias, StepBias(ActiveSet().Bias, StepFactor, d, StepDirection::Up));
}

void TScanParaForm::BitBtnMouseDown(QAbstractButton* button, bool shift)
{
    repeatButton_ = button;
    // The factor chosen here stays in StepFactor after the release, so a later wheel step without
    // its own choice uses it.
    StepFactor = StepFactorFor(shift);
    // Restarting the timer makes the first repeat come one interval after the press.
    timer1_.start(StepRepeatMs);
}

void TScanParaForm::BitBtnMouseUp()
{
    timer1_.stop();
}

void TScanParaForm::Timer1Timer()
{
    const auto it = stepClicks_.find(repeatButton_);
    // A button without a click handler in stepClicks_ repeats nothing.
    if (it != stepClicks_.end())
        (this->*(it->second))();
}

void TScanParaForm::FormMouseWheel(int delta, bool shift, QWidget* focused, double nowDays)
{
    // Shift on the wheel sets the step factor just as it does on a button.
    StepFactor = StepFactorFor(shift);
    const auto is = [&](const char* name) { return focused != nullptr && focused == edits_.at(name); };
    if (is("Edit1")) {
        // The four feedback edits step exactly as their up and down buttons do.
        delta > 0 ? RBitBtn1Click() : LBitBtn1Click();
    } else if (is("Edit5")) {
        delta > 0 ? RBitBtn5Click() : LBitBtn5Click();
    } else if (is("Edit6")) {
        delta > 0 ? RBitBtn6Click() : LBitBtn6Click();
    } else if (is("Edit2")) {
        delta > 0 ? RBitBtn2Click() : LBitBtn2Click();
    } else if (is("Edit4") || is("Edit21") ||
               (fastZ_ != nullptr && focused != nullptr &&
                (focused == fastZ_->Edit20 || focused == fastZ_->Edit17 || focused == fastZ_->Edit13))) {
        // The FastZ page's Kp, Ki and Td/alpha edits apply through their own key handler.
        auto* edit = static_cast<TNumericEdit*>(focused);
        // The rate comes from the time since the previous wheel event, so fast turning gives
        // bigger steps.
        const double f = WheelRate(nowDays - lastWheelTime_);
        double v = 0.0;
        if (!ParseEditValue(edit->text(), edit->Rules, v))
            v = 0.0;
        edit->setText(FloatText(WheelStep(v, f, delta)));
        // Enter on the stepped text runs the edit's own handler, so the value is judged, sent and
        // saved as if typed.
        edit->PressKey(EditKey::Enter);
    }
    // Updated for every wheel event in the window, even when no edit took a step.
    lastWheelTime_ = nowDays;
}

// ---- status timer ------------------------------------------------------------------------

void TScanParaForm::WenigWichtigTimerTimer()
{
    TDeviceWorkers* device = Workers();
    // Without workers there is no scan or device state to show.
    if (device == nullptr)
        return;
    // The Z bar, the status line, the image time and the scan button's hint.
    StatusDisplayTick();
    if (ShowHardLinCoeff)
        ShowHardLinCoeff();
    if (ShowNavigatorPosition)
        ShowNavigatorPosition();
    // Called on every status tick, at the timer interval.
    device->PowerSaverTick();
    // Completes a pause once the scan thread has parked, and gives the
    // display one pass per tick while a scan runs (the fast scan's too, once
    // it exists).
    device->GoXYThread().StatusTick();
}

// ---- window events ------------------------------------------------------------------------

bool TScanParaForm::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // The filter sees the whole application's events. Focus changes matter only for Edit7 and
    // Edit8 and are never consumed.
    if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
        // The filter is in place before the edits exist.
        for (const char* name : {"Edit7", "Edit8"}) {
            const auto it = edits_.find(name);
            if (it == edits_.end() || watched != it->second)
                continue;
            if (type == QEvent::FocusIn)
                Edit7Enter(it->second);
            else
                Edit7Exit(it->second);
        }
        return false;
    }
    if (type != QEvent::Wheel && type != QEvent::KeyPress && type != QEvent::MouseButtonPress &&
        type != QEvent::MouseButtonDblClick)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only widgets in this window are handled. The events of other windows pass on untouched.
    if (widget == nullptr || (widget != this && !isAncestorOf(widget)))
        return false;

    switch (type) {
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        if (delta != 0)
            FormMouseWheel(delta, wheel->modifiers().testFlag(Qt::ShiftModifier), QApplication::focusWidget(),
                           NowInDays());
        // A wheel event anywhere in the window is always consumed, even when no edit takes a step,
        // so no control scrolls or changes its value on its own.
        return true;
    }
    case QEvent::KeyPress:
        // Esc anywhere in the window stops a running approach or script.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            // The key event is passed on afterwards, so an edit's own Escape still restores its
            // value.
            AbortFlag = true;
            StopMotions();
        }
        return false;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        // Label clicks toggle and are still passed on, so the label gets its normal press.
        if (watched == labels_.at("Label19"))
            Label19Click();
        else if (watched == labels_.at("Label11"))
            Label11Click();
        else if (watched == labels_.at("Label28"))
            Label28Click();
        return false;
    case QEvent::MouseButtonDblClick:
        // Only a left double click on the bias label counts.
        if (watched == labels_.at("Label11") && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            Label11DblClick();
        return false;
    default:
        return false;
    }
}

} // namespace qvt
