/*
 * Drives a tool window of step buttons that move a stepper along z, x, y and the leveling axes,
 * with slow and fast repeat delays kept in MainIni. A mouse press, or Space/Select on a step
 * button, goes through PressStepButton, which arms repeat_ and the single-shot repeatTimer_. Each
 * timeout runs Timer1DXTimer, which fires one burst through StepButtonClick and re-arms the timer.
 * Releasing ends the hold through EndHold, with one extra burst when the release counts as a
 * click. StopRepeat resets the timers, the repeat state and any key-held button, and runs on
 * close, hide, lost activation, a stepper link loss and a refused z move. FormCreate loads the
 * settings and binds the stepper's CoarseStatus to this window.
 */
#include "motion/CoarseForm.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "platform/MessageBoxes.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace qvt {

// Set by the constructor only while empty, so it points at the first form built; the destructor
// clears it only if it still points at that form.
TCoarseForm* CoarseForm = nullptr;

namespace {

constexpr const char* CoarseSection = "Coarse";
constexpr const char* StepperSection = "Stepper";
// Used both when a delay key is missing from the settings and as the fallback in PressStepButton.
constexpr int DefaultSlow = 200;
constexpr int DefaultFast = 20;
constexpr int StepButtonWidth = 40;
// An auto-repeating key sends its release and the next press together: a
// press this soon after a release continues the hold.
constexpr int KeyRepeatGapMs = 25;

// Links each delay edit's object name to its Coarse key and the value used when that key is
// missing.
struct DelayEdit {
    const char* Name;
    const char* Key;
    int Default;
};
// Order matters: BuildControls takes entries 2*axis and 2*axis+1 as the slow and fast edits for x,
// y and z in turn.
constexpr DelayEdit DelayEdits[] = {
    {"Edit1", "SlowX", DefaultSlow}, {"Edit2", "FastX", DefaultFast}, {"Edit7", "SlowY", DefaultSlow},
    {"Edit8", "FastY", DefaultFast}, {"Edit4", "SlowZ", DefaultSlow}, {"Edit5", "FastZ", DefaultFast},
};

// Background per edit state: grey while typed text is unconfirmed, red after Enter refused it,
// white once taken.
QColor StateColor(TDelayEditState state)
{
    switch (state) {
    case TDelayEditState::Typing:
        return QColor(0xC0, 0xC0, 0xC0);
    case TDelayEditState::Refused:
        return Qt::red;
    case TDelayEditState::Taken:
        break;
    }
    return Qt::white;
}

} // namespace

TCoarseForm::TCoarseForm(QWidget* parent) : QWidget(parent)
{
    setObjectName("CoarseForm");
    setWindowTitle("Coarse Move");
    setWindowFlags(windowFlags() | Qt::Tool);
    clock_.start();
    // The repeat logic reads time only through NowMs, which counts milliseconds since
    // construction.
    NowMs = [this] { return clock_.elapsed(); };
    // Restarted after each burst, so the period is the delay plus the burst.
    repeatTimer_.setSingleShot(true);
    repeatTimer_.setTimerType(Qt::PreciseTimer);
    connect(&repeatTimer_, &QTimer::timeout, this, &TCoarseForm::Timer1DXTimer);
    // A key release ends the hold only when no new press comes within KeyRepeatGapMs; StepKeyEvent
    // stops this timer when one does.
    keyReleaseTimer_.setSingleShot(true);
    keyReleaseTimer_.setInterval(KeyRepeatGapMs);
    connect(&keyReleaseTimer_, &QTimer::timeout, this, &TCoarseForm::EndKeyHold);
    BuildControls();
    if (CoarseForm == nullptr)
        CoarseForm = this;
}

TCoarseForm::~TCoarseForm()
{
    // A hold still under way ends here, while the window is whole: the
    // controls go after this body, and a held button's lost focus then
    // emits its release, which must not reach the window any more.
    StopRepeat();
    // Cuts each child's connections to this form, so signals sent while the children are destroyed
    // find no slot on a form whose body has already run.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    // Clears the stepper's back pointer only if it still names this form.
    if (TStepper* s = StepperInUse(); s != nullptr && s->CoarseStatus == this)
        s->CoarseStatus = nullptr;
    if (CoarseForm == this)
        CoarseForm = nullptr;
}

// stepper_, when set, wins over the global Stepper; both may be null, and every caller checks the
// result.
TStepper* TCoarseForm::StepperInUse() const
{
    return stepper_ != nullptr ? stepper_ : Stepper;
}

int TCoarseForm::Setting(const char* section, const char* key, int def) const
{
    // Without MainIni every setting reads as its default.
    return MainIni ? MainIni->ReadInteger(section, key, def) : def;
}

int TCoarseForm::DelaySetting(const char* key, int def) const
{
    // A delay stored by hand beyond what the edits take repeats no faster or slower than they allow.
    return std::clamp(Setting(CoarseSection, key, def), CoarseDelayMin, CoarseDelayMax);
}

void TCoarseForm::BuildControls()
{
    // The simple layout shows the buttons only; the advanced one adds the delays.
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    auto* buttonsPanel = new QWidget(this);
    auto* grid = new QGridLayout(buttonsPanel);
    grid->setContentsMargins(0, 0, 0, 0);
    row->addWidget(buttonsPanel);
    delayPanel_ = new QWidget(this);
    auto* delays = new QGridLayout(delayPanel_);
    delays->setContentsMargins(0, 0, 0, 0);
    row->addWidget(delayPanel_);
    struct ButtonPlace {
        int Number;
        const char* Text;
        const char* Hint;
        int Row, Col;
    };
    // Number indexes buttons_ (slot 0 is unused) and is the value every handler switches on; Row
    // and Col place the button in the grid.
    const ButtonPlace places[] = {
        {1, "v", "approach (fast:+shift)", 1, 1},
        {2, "^", "retract (fast:+shift)", 0, 1},
        {3, "<", "left", 3, 0},
        {4, ">", "right", 3, 2},
        {5, "F", "forward", 2, 1},
        {6, "B", "backward", 4, 1},
        {7, "off", "stepper off", 0, 2},
        {8, "BU", "level: back up", 5, 0},
        {9, "BD", "level: back down", 5, 1},
        {10, "RULD", "level: right up, left down", 6, 0},
        {11, "RDLU", "level: right down, left up", 6, 1},
    };
    for (const ButtonPlace& s : places) {
        auto* b = new QPushButton(s.Text, buttonsPanel);
        b->setObjectName(QString("BitBtn%1").arg(s.Number));
        b->setToolTip(s.Hint);
        b->setAutoDefault(false);
        b->setFixedWidth(StepButtonWidth);
        buttons_[static_cast<size_t>(s.Number)] = b;
        grid->addWidget(b, s.Row, s.Col);
        const int number = s.Number;
        // The filter lets StepKeyEvent take Space and Select for each step button.
        b->installEventFilter(this);
        // The off button acts on click only and never starts a hold or repeat.
        if (number == 7) {
            connect(b, &QPushButton::clicked, this, [this] { StepButtonClick(7); });
            continue;
        }
        connect(b, &QPushButton::pressed, this, [this, number] {
            // Shift held at the moment of the press picks the fast delay for the first repeat.
            PressStepButton(number, QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier), true);
        });
        // Qt emits released, then clicked only when the pointer is still on
        // the button: that click is the release's one extra burst.
        connect(b, &QPushButton::released, this, [this] { clickPending_ = EndHold(); });
        // The exchange clears the flag, so a click that follows no ended hold steps nothing; the z
        // readout is refreshed either way.
        connect(b, &QPushButton::clicked, this, [this, number] {
            if (std::exchange(clickPending_, false))
                StepButtonClick(number);
            ShowZPosition();
        });
    }

    // One row per axis: slow and fast delay (ms).
    delays->addWidget(new QLabel("slow", delayPanel_), 0, 1);
    delays->addWidget(new QLabel("fast", delayPanel_), 0, 2);
    const char* axes[] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; ++axis) {
        delays->addWidget(new QLabel(axes[axis], delayPanel_), axis + 1, 0);
        delays->addWidget(MakeEdit(DelayEdits[2 * axis].Name), axis + 1, 1);
        delays->addWidget(MakeEdit(DelayEdits[2 * axis + 1].Name), axis + 1, 2);
    }
    // The row below the three axis rows holds Edit3, the pulse count, which is not in DelayEdits
    // and is stored in the Stepper section.
    const int line = 4;
    pulseLabel_ = new QLabel("pulses", delayPanel_);
    delays->addWidget(pulseLabel_, line, 0);
    delays->addWidget(MakeEdit("Edit3"), line, 1);
    soundCheckBox_ = new QCheckBox("Play Sound on Step", this);
    soundCheckBox_->setObjectName("SoundCheckBox");
    delays->addWidget(soundCheckBox_, line + 1, 0, 1, 3);
    // Each click writes the choice at once and passes it to the stepper, if there is one.
    connect(soundCheckBox_, &QCheckBox::clicked, this, [this](bool on) {
        if (MainIni)
            MainIni->WriteBool(CoarseSection, "Sound", on);
        if (TStepper* s = StepperInUse())
            s->Sound = on;
    });
    checkBox1_ = new QCheckBox("High Speed", this);
    checkBox1_->setObjectName("CheckBox1");
    delays->addWidget(checkBox1_, line + 2, 0, 1, 3);
    // Same pattern as the sound box: stored setting first, then the stepper's high-speed mode.
    connect(checkBox1_, &QCheckBox::clicked, this, [this](bool on) {
        if (MainIni)
            MainIni->WriteBool(CoarseSection, "HighSpeed", on);
        if (TStepper* s = StepperInUse())
            s->SetHighSpeed(on);
    });
    cancelButton_ = new QPushButton("Cancel", buttonsPanel);
    cancelButton_->setObjectName("CancelButton");
    cancelButton_->setAutoDefault(false);
    // Closing runs closeEvent, which stops any hold and powers the stepper off.
    connect(cancelButton_, &QPushButton::clicked, this, &QWidget::close);
    grid->addWidget(cancelButton_, 7, 0, 1, 3);
    grid->setRowStretch(8, 1);
    // Shows the z position; the event filter turns a double-click here into StatusBarDblClick.
    statusBar_ = new QLabel(this);
    statusBar_->setObjectName("StatusBar1");
    statusBar_->setToolTip("DblClick to set zero.");
    statusBar_->setFrameShape(QFrame::Panel);
    statusBar_->installEventFilter(this);
    outer->addWidget(statusBar_);

    popupMenu1_ = new QMenu(this);
    popupMenu1_->setObjectName("PopupMenu1");
    // The group makes the two layout choices exclusive.
    auto* group = new QActionGroup(popupMenu1_);
    QAction* simple = popupMenu1_->addAction("&simple");
    QAction* advanced = popupMenu1_->addAction("&advanced");
    for (QAction* a : {simple, advanced}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    // Starts checked to match SetAdvanced(false), which FormCreate applies.
    simple->setChecked(true);
    connect(simple, &QAction::triggered, this, [this] { SetAdvanced(false); });
    connect(advanced, &QAction::triggered, this, [this] { SetAdvanced(true); });
}

// Registers the edit under its name, so Edit() and EditState() find it; typing greys it and Enter
// hands it to EditEnter.
QLineEdit* TCoarseForm::MakeEdit(const QString& name)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setAutoFillBackground(true);
    edit->setFixedWidth(56);
    edits_[name] = edit;
    connect(edit, &QLineEdit::textEdited, this, [this, edit] { SetEditState(edit, TDelayEditState::Typing); });
    connect(edit, &QLineEdit::returnPressed, this, [this, name] { EditEnter(name); });
    return edit;
}

void TCoarseForm::SetEditState(QLineEdit* edit, TDelayEditState state)
{
    // The state lives in a dynamic property, so EditState reads it back from the widget itself.
    edit->setProperty("editState", static_cast<int>(state));
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, StateColor(state));
    edit->setPalette(p);
}

TDelayEditState TCoarseForm::EditState(const QString& name) const
{
    const QLineEdit* edit = Edit(name);
    // An unknown name reads as Taken.
    return edit ? static_cast<TDelayEditState>(edit->property("editState").toInt()) : TDelayEditState::Taken;
}

QLineEdit* TCoarseForm::Edit(const QString& name) const
{
    const auto it = edits_.find(name);
    return it == edits_.end() ? nullptr : it->second;
}

QPushButton* TCoarseForm::BitBtn(int number) const
{
    // Out-of-range numbers, including the 0 that StopRepeat and EndKeyHold pass when no key is
    // held, give null.
    return number >= 1 && number <= ButtonCount ? buttons_[static_cast<size_t>(number)] : nullptr;
}

// ---- life ------------------------------------------------------------------------------------

void TCoarseForm::FormCreate()
{
    // Window position comes from the settings, falling back to 1,1.
    const int left = MainIni ? MainIni->ReadFormPosLeft(CoarseSection, 1) : 1;
    move(left, Setting(CoarseSection, "FormPosTop", 1));
    SetAdvanced(false);
    LoadDelays();
    const bool xy = MainIni && MainIni->ReadBool(CoarseSection, "xyTranslator", false);
    // The x and y buttons are usable only with xyTranslator set; FormActivate re-applies this
    // together with the z state.
    for (int n = 3; n <= 6; ++n)
        BitBtn(n)->setEnabled(xy);
    soundCheckBox_->setChecked(!MainIni || MainIni->ReadBool(CoarseSection, "Sound", true));
    if (TStepper* s = StepperInUse())
        s->Sound = soundCheckBox_->isChecked();
    const bool level = MainIni && MainIni->ReadBool(CoarseSection, "LevelStation", false);
    // The level buttons exist only for a LevelStation; without them the window is given a fixed,
    // shorter height.
    for (int n = 8; n <= 11; ++n)
        BitBtn(n)->setVisible(level);
    if (!level)
        setFixedHeight(CoarseHeightWithoutLevel);
    checkBox1_->setChecked(!MainIni || MainIni->ReadBool(CoarseSection, "HighSpeed", true));
    // The pulse count edit and its label are shown only when slStepsVisible is set.
    Edit("Edit3")->setText(QString::number(Setting(StepperSection, "slSteps", 1)));
    const bool pulses = MainIni && MainIni->ReadBool(StepperSection, "slStepsVisible", false);
    Edit("Edit3")->setVisible(pulses);
    pulseLabel_->setVisible(pulses);
    // With a z encoder channel the double-click hint is dropped, though the double-click still
    // zeros the position.
    if (Setting(StepperSection, "zCoarseEncoderChannel", 0) != 0)
        statusBar_->setToolTip(QString());
    // From here the stepper reports to this form; FormDestroy and the destructor undo this.
    if (TStepper* s = StepperInUse())
        s->CoarseStatus = this;
    ShowZPosition();
    // The window opens by itself only when the user settings ask for it.
    if (UserIni && UserIni->ReadBool("Main", "CoarseButton", false))
        show();
}

// Ends any hold, saves the window position and powers the stepper off.
void TCoarseForm::FormDestroy()
{
    StopRepeat();
    if (MainIni) {
        MainIni->WriteInteger(CoarseSection, "FormPosLeft", x());
        MainIni->WriteInteger(CoarseSection, "FormPosTop", y());
    }
    if (TStepper* s = StepperInUse()) {
        s->PowerOff();
        if (s->CoarseStatus == this)
            s->CoarseStatus = nullptr;
    }
}

void TCoarseForm::FormActivate()
{
    const bool xy = MainIni && MainIni->ReadBool(CoarseSection, "xyTranslator", false);
    // The enables follow both the setting and the current z state.
    const TCoarseEnable e = CoarseEnableRules(xy, MicroscopeState.ZState.load());
    for (int n = 3; n <= 6; ++n)
        BitBtn(n)->setEnabled(e.XY);
    for (int n = 8; n <= 11; ++n)
        BitBtn(n)->setEnabled(e.Level);
}

// Shows each stored delay, clamped, and marks the edit as taken.
void TCoarseForm::LoadDelays()
{
    for (const DelayEdit& d : DelayEdits) {
        QLineEdit* edit = Edit(d.Name);
        const int delay = DelaySetting(d.Key, d.Default);
        edit->setText(QString::number(delay));
        SetEditState(edit, TDelayEditState::Taken);
        // The settings say the delay the buttons repeat at.
        if (MainIni && delay != Setting(CoarseSection, d.Key, d.Default))
            MainIni->WriteInteger(CoarseSection, d.Key, delay);
    }
}

// Writes every delay edit whose text parses as an integer, without a range check; text that does
// not parse leaves its stored value alone.
void TCoarseForm::SaveDelays()
{
    if (MainIni == nullptr)
        return;
    for (const DelayEdit& d : DelayEdits) {
        bool ok = false;
        const int v = Edit(d.Name)->text().toInt(&ok);
        if (ok)
            MainIni->WriteInteger(CoarseSection, d.Key, v);
    }
}

// Enter on an edit: the pulse edit is checked against CoarsePulseMin..CoarsePulseMax, the delay
// edits against CoarseDelayMin..CoarseDelayMax; refused text turns red and stays.
void TCoarseForm::EditEnter(const QString& name)
{
    QLineEdit* edit = Edit(name);
    if (edit == nullptr)
        return;
    const bool pulse = name == "Edit3";
    const std::optional<int> v = pulse ? TakeDelayText(edit->text(), CoarsePulseMin, CoarsePulseMax)
                                       : TakeDelayText(edit->text(), CoarseDelayMin, CoarseDelayMax);
    if (!v) {
        SetEditState(edit, TDelayEditState::Refused);
        return;
    }
    // The edit is rewritten with the value as taken.
    edit->setText(QString::number(*v));
    if (pulse) {
        if (MainIni)
            MainIni->WriteInteger(StepperSection, "slSteps", *v);
    } else {
        // A delay save writes all six delay edits, including others with unconfirmed numeric text;
        // the reload then clamps each one and marks them all taken.
        SaveDelays();
        LoadDelays();
    }
    SetEditState(edit, TDelayEditState::Taken);
}

// ---- step buttons ----------------------------------------------------------------------------

std::optional<TCoarseForm::AxisKeys> TCoarseForm::KeysOf(int number)
{
    // Each moving button maps to its axis's slow and fast delay keys; the level buttons use their
    // own keys but leave RepeatFast/RepeatSlow unchanged; 7 and unknown numbers have none.
    if (number == 1 || number == 2)
        return AxisKeys{"SlowZ", "FastZ", true};
    if (number == 3 || number == 4)
        return AxisKeys{"SlowX", "FastX", true};
    if (number == 5 || number == 6)
        return AxisKeys{"SlowY", "FastY", true};
    if (number >= 8 && number <= 11)
        return AxisKeys{"SlowLevel", "FastLevel", false};
    return std::nullopt;
}

// Starts a hold. Both delays are read at press time, the first interval is the fast or the slow
// one, and held_ names the button that later bursts step.
void TCoarseForm::PressStepButton(int number, bool fast, bool byMouse)
{
    const std::optional<AxisKeys> keys = KeysOf(number);
    if (!keys)
        return;
    const int slow = DelaySetting(keys->Slow, DefaultSlow);
    const int quick = DelaySetting(keys->Fast, DefaultFast);
    // These bounds are what SetRepeatFromDeflection later interpolates between.
    if (keys->SetsRepeat) {
        RepeatFast = quick;
        RepeatSlow = slow;
    }
    held_ = number;
    repeat_.Press(NowMs(), fast ? quick : slow, byMouse);
    // The first burst comes from the timer, not from the press itself.
    StartRepeatTimer();
}

// Stops the timer and releases repeat_, returning whether a hold was under way, which decides the
// release's extra burst.
bool TCoarseForm::EndHold()
{
    repeatTimer_.stop();
    const bool wasHeld = repeat_.Release(true);
    ShowZPosition();
    return wasHeld;
}

// Used for key releases: the extra burst goes to held_, the button that started the hold.
void TCoarseForm::ReleaseStepButton(bool pointerOnButton)
{
    if (EndHold() && pointerOnButton)
        StepButtonClick(held_);
    ShowZPosition();
}

// Maps deflection d to an interval between RepeatFast and RepeatSlow; a running hold re-arms at
// once, so the new rate applies from the next burst.
void TCoarseForm::SetRepeatFromDeflection(int d)
{
    repeat_.SetInterval(RepeatIntervalFromDeflection(d, RepeatFast, RepeatSlow));
    if (repeat_.Active())
        StartRepeatTimer();
}

void TCoarseForm::StartRepeatTimer()
{
    // A negative wait means nothing is due, so the timer stays off.
    const int64_t wait = repeat_.MsUntilDue(NowMs());
    if (wait < 0)
        repeatTimer_.stop();
    else
        repeatTimer_.start(static_cast<int>(wait));
}

void TCoarseForm::Timer1DXTimer()
{
    if (!repeat_.Active())
        return;
    // A timeout that comes too early (for example, after SetRepeatFromDeflection changed the
    // interval) just re-arms for the rest of the wait.
    if (!repeat_.Due(NowMs())) {
        StartRepeatTimer();
        return;
    }
    StepButtonClick(held_);
    ShowZPosition();
    // The burst may have ended the hold (a box, a lost focus).
    if (!repeat_.Active())
        return;
    // The next period is counted from the end of this burst.
    repeat_.BurstDone(NowMs());
    StartRepeatTimer();
}

// Does nothing without a stepper, for an unknown button or for a disabled one, so bursts stop on
// buttons that FormActivate disabled mid-hold.
void TCoarseForm::StepButtonClick(int number)
{
    TStepper* s = StepperInUse();
    QPushButton* b = BitBtn(number);
    if (s == nullptr || b == nullptr || !b->isEnabled())
        return;
    // The counts are read at every click, so an edited setting counts at once.
    const int z = Setting(CoarseSection, "StepsZ", 1);
    const int x = Setting(CoarseSection, "StepsX", 1);
    const int y = Setting(CoarseSection, "StepsY", 1);
    const int level = Setting(CoarseSection, "StepsLevel", 1);
    // A change in this count across the switch means the port lost its link during this burst.
    const int32_t lost = s->LinkLosses;
    switch (number) {
    case 1:
    case 2:
        // A false from ZBurst means it has already stopped the hold and told the user, so the link
        // check is skipped.
        if (!ZBurst(*s, number == 2, z))
            return;
        break;
    case 3:
        s->StepsLeft(x);
        break;
    case 4:
        s->StepsRight(x);
        break;
    case 5:
        s->StepsForward(y);
        break;
    case 6:
        s->StepsBackward(y);
        break;
    case 7:
        // The off button ends any hold before powering down.
        StopRepeat();
        s->PowerOff();
        break;
    case 8:
        s->StepsBU(level);
        break;
    case 9:
        s->StepsBD(level);
        break;
    case 10:
        s->StepsRULD(level);
        break;
    case 11:
        s->StepsRDLU(level);
        break;
    default:
        break;
    }
    // A held button's run ends with the stepper's port, which has told why.
    if (s->LinkLosses != lost)
        StopRepeat();
}

// Returns true when the stepper took a z burst; on false the hold is already stopped.
bool TCoarseForm::ZBurst(TStepper& s, bool up, int n)
{
    // With the loop holding the tip on the surface a step toward it pushes
    // the sample into the tip; one away leaves the loop chasing it. Either
    // goes with the piezo retracted, once per press: a hold does not repeat it.
    const int32_t state = MicroscopeState.ZState.load();
    // Example: with ZApproached both directions are refused; with ZCoarseRetracted only a step
    // down is refused, and only while TipTouches() reports contact.
    if (state == ZApproached || (!up && state == ZCoarseRetracted && s.TipTouches())) {
        StopRepeat();
        // The RetractedZSteps hook, when set, takes over the move; otherwise a warning is all that
        // happens.
        if (RetractedZSteps)
            RetractedZSteps(up, n);
        else
            ShowMessage(MsgKind::Warning, TipTouchesText);
        return false;
    }
    if (up) {
        s.StepsUp(n);
        return true;
    }
    // A false return means contact stopped the descent: the hold ends, the readout updates and the
    // warning shows.
    if (s.StepsDownUntilContact(n))
        return true;
    StopRepeat();
    ShowZPosition();
    ShowMessage(MsgKind::Warning, TipTouchesText);
    return false;
}

// Safe to call repeatedly; exchanging keyHeld_ to 0 also releases a key-held button's pressed
// look.
void TCoarseForm::StopRepeat()
{
    repeatTimer_.stop();
    repeat_.Cancel();
    keyReleaseTimer_.stop();
    if (QPushButton* b = BitBtn(std::exchange(keyHeld_, 0)))
        b->setDown(false);
}

bool TCoarseForm::StepKeyEvent(int number, QKeyEvent* event)
{
    // Only Space and Select are taken; returning true swallows them, so the button's own key
    // handling never clicks it.
    if (event->key() != Qt::Key_Space && event->key() != Qt::Key_Select)
        return false;
    // Auto-repeat events are swallowed: the repeat timer, not the keyboard, drives the bursts.
    if (event->isAutoRepeat())
        return true;
    if (event->type() == QEvent::KeyPress) {
        if (keyReleaseTimer_.isActive() && keyHeld_ == number) {
            // The release just before was the auto-repeat's.
            keyReleaseTimer_.stop();
            return true;
        }
        // Only one key hold at a time, and never on a disabled button; such presses are still
        // swallowed.
        if (keyHeld_ != 0 || !BitBtn(number)->isEnabled())
            return true;
        keyHeld_ = number;
        BitBtn(number)->setDown(true);
        PressStepButton(number, event->modifiers().testFlag(Qt::ShiftModifier), true);
        return true;
    }
    // A release only arms keyReleaseTimer_. Example: release at t and press at t+10 ms keep the
    // hold; with no press by t+25 ms EndKeyHold runs.
    if (keyHeld_ == number)
        keyReleaseTimer_.start();
    return true;
}

void TCoarseForm::EndKeyHold()
{
    // keyHeld_ is cleared before the release, so StopRepeat inside the burst finds no key held.
    const int number = std::exchange(keyHeld_, 0);
    if (QPushButton* b = BitBtn(number))
        b->setDown(false);
    // As a button's click on the key's release: one burst more.
    if (number != 0)
        ReleaseStepButton(true);
}

// ---- status bar ------------------------------------------------------------------------------

void TCoarseForm::SetStatusText(const QString& text)
{
    statusBar_->setText(text);
}

void TCoarseForm::ShowZPosition()
{
    if (TStepper* s = StepperInUse())
        SetStatusText("z: " + s->FormatZPosition());
}

void TCoarseForm::StatusBarDblClick()
{
    // Only the displayed coarse position is zeroed; nothing moves.
    if (TStepper* s = StepperInUse())
        s->zCoarsePos = 0;
    ShowZPosition();
}

void TCoarseForm::SetAdvanced(bool advanced)
{
    delayPanel_->setVisible(advanced);
    // The advanced width is a fixed constant; the simple width is derived from the button width.
    setFixedWidth(advanced ? CoarseAdvancedWidth : CoarseSimpleWidth(StepButtonWidth));
}

// ---- window events ---------------------------------------------------------------------------

bool TCoarseForm::eventFilter(QObject* watched, QEvent* event)
{
    // Double-clicks on the status bar are consumed here rather than passed on.
    if (watched == statusBar_ && event->type() == QEvent::MouseButtonDblClick) {
        StatusBarDblClick();
        return true;
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        // Key events for the step buttons other than the off button go to StepKeyEvent; everything
        // else passes to the base filter.
        for (int n = 1; n <= ButtonCount; ++n)
            if (n != 7 && watched == BitBtn(n))
                return StepKeyEvent(n, static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

void TCoarseForm::contextMenuEvent(QContextMenuEvent* event)
{
    // On the background only: the controls keep their own menus.
    QWidget* under = childAt(event->pos());
    // Qt's childAt gives the innermost widget, so clicks on labels and panels also open the menu.
    if (qobject_cast<QAbstractButton*>(under) == nullptr && qobject_cast<QLineEdit*>(under) == nullptr)
        popupMenu1_->popup(event->globalPos());
}

void TCoarseForm::keyPressEvent(QKeyEvent* event)
{
    // Esc is the Cancel button's.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TCoarseForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing re-applies the button enables and reports the window as open through the
    // SetCoarseButton hook.
    FormActivate();
    if (SetCoarseButton)
        SetCoarseButton(true);
}

void TCoarseForm::hideEvent(QHideEvent* event)
{
    // A hold whose mouse-up never comes must not step on behind a hidden window.
    if (repeat_.MouseStarted())
        StopRepeat();
    QWidget::hideEvent(event);
}

void TCoarseForm::closeEvent(QCloseEvent* event)
{
    // The hook learns of the close before the hold stops and the stepper powers off.
    if (SetCoarseButton)
        SetCoarseButton(false);
    StopRepeat();
    if (TStepper* s = StepperInUse())
        s->PowerOff();
    QWidget::closeEvent(event);
}

void TCoarseForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange)
        return;
    // Regaining activation re-applies the enables, since the z state may have changed meanwhile.
    if (isActiveWindow()) {
        FormActivate();
        return;
    }
    // Focus gone in the middle of a hold (a box came up): the mouse-up will
    // not reach the button, so the repeat stops here, and the stepper stays off.
    if (repeat_.MouseStarted())
        StopRepeat();
    // The stepper is powered off on every loss of activation, whether or not a hold was running.
    if (TStepper* s = StepperInUse())
        s->PowerOff();
}

} // namespace qvt
