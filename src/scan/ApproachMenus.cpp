/*
 * Builds the retract and approach menus from ScanPara settings and turns menu and button choices
 * into sequences of device actions. TApproachCommands holds the model, the default approach item
 * and the checked items, and acts only through IApproachActions. Steps that must wait for a motion
 * to end are chained through AfterMotion and Later, each wrapped by Guarded so it does nothing
 * once the commands object is gone. TWorkerApproachActions carries these actions out on the device
 * workers and the global Stepper; when either is missing an action does nothing or gives a fixed
 * answer. Stop and the user approach's step chain share the flag stepsStopped_.
 */
#include "scan/ApproachMenus.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "device/InOutForm.h"
#include "motion/Approach.h"
#include "motion/Stepper.h"
#include "platform/MessageBoxes.h"
#include "scan/DeviceWorkers.h"

#include <QTimer>

#include <algorithm>

namespace qvt {

namespace {

constexpr const char* ScanParaSection = "ScanPara";
constexpr int MinStepMs = 1;
constexpr int MaxStepMs = 100;

// A missing ini gives the default, so menus and timings work without settings.
int ReadInt(const TQVTIniFile* ini, const char* section, const QString& key, int def)
{
    return ini ? ini->ReadInteger(section, key, def) : def;
}

// Appends "<prefix>Caption"n, n from `first`, until a caption is missing or empty.
void ReadUserItems(const TQVTIniFile* ini, const QString& prefix, int first, QStringList& captions,
                   std::vector<int>& steps)
{
    if (ini == nullptr)
        return;
    // Numbers must be consecutive: with `first` 2, captions 2, 3 and 5 give only 2 and 3.
    for (int n = first;; ++n) {
        const QString caption = ini->ReadString(ScanParaSection, prefix + "Caption" + QString::number(n), "");
        if (caption.isEmpty())
            return;
        captions << caption;
        // Each caption gets the step count of its number, DefaultItemSteps when missing, so
        // captions and steps stay the same length.
        steps.push_back(ReadInt(ini, ScanParaSection, prefix + "Steps" + QString::number(n), DefaultItemSteps));
    }
}

} // namespace

TApproachMenuModel ReadApproachMenus(const TQVTIniFile* ini)
{
    TApproachMenuModel m;
    // The built-in steps of 0 are never read: item 0 retracts Z without steps and item 1 makes one
    // step.
    m.Retract = {"Piezo", "One Step"};
    m.RetractSteps = {0, 0};
    ReadUserItems(ini, "RetractItem", RetractUserFirst, m.Retract, m.RetractSteps);
    m.Approach = {"Piezo", "One Step", "Auto Approach", "Fast Approach", ""};
    m.ApproachSteps = {0, 0, 0, 0, 0};
    ReadUserItems(ini, "ApproachItem", ApproachUserFirst, m.Approach, m.ApproachSteps);
    // A default beyond the list would leave the button without a command.
    const int def = ReadInt(ini, ScanParaSection, "RetractItemDefault", 0);
    // E.g. RetractItemDefault 7 with four retract items falls back to 0.
    m.RetractDefault = def >= 0 && def < m.Retract.size() ? def : 0;
    return m;
}

int LimitStepMs(int ms)
{
    // E.g. 0 gives 1 and 250 gives 100.
    return std::clamp(ms, MinStepMs, MaxStepMs);
}

QString WithoutAccelerator(QString caption)
{
    // Only one leading '&' goes: "&Piezo" gives "Piezo"; an '&' elsewhere stays.
    if (caption.startsWith('&'))
        caption.remove(0, 1);
    return caption;
}

// ---- the commands ------------------------------------------------------------------------------

TApproachCommands::TApproachCommands(IApproachActions& actions, TApproachMenuModel model)
    : actions_(actions), model_(std::move(model))
{
}

QString TApproachCommands::RetractHint() const
{
    // value() gives an empty hint for an index outside the list.
    return WithoutAccelerator(model_.Retract.value(model_.RetractDefault));
}

QString TApproachCommands::ApproachHint() const
{
    return WithoutAccelerator(model_.Approach.value(approachDefault_));
}

bool TApproachCommands::PiezoApproachEnabled() const
{
    // Read from the shared atomic state: the fine approach only from a piezo retract.
    return MicroscopeState.ZState.load() == ZPiezoRetracted;
}

int TApproachCommands::SettingMs(const char* key) const
{
    // Timing from the Coarse section, DefaultStepMs when missing, kept within 1 to 100 ms.
    return LimitStepMs(ReadInt(MainIni, "Coarse", key, DefaultStepMs));
}

void TApproachCommands::UncheckAll()
{
    checkedRetract_ = -1;
    checkedApproach_ = -1;
}

void TApproachCommands::RetractButtonClick()
{
    checkedApproach_ = -1;
    RunRetractItem(model_.RetractDefault);
    actions_.RefreshCoarseWindow();
}

void TApproachCommands::ApproachButtonClick()
{
    checkedRetract_ = -1;
    RunApproachItem(approachDefault_);
    actions_.RefreshCoarseWindow();
}

void TApproachCommands::RunRetractItem(int index)
{
    // Item 1 steps up once; item 0 and user items go to RetractClick; other indices are ignored.
    if (index == 1)
        OneStep1Click();
    else if (index >= 0 && index < model_.Retract.size())
        RetractClick(index);
}

void TApproachCommands::RunApproachItem(int index)
{
    // Indices neither built-in nor a user item in the list are ignored.
    switch (index) {
    case 0:
        FineApproach1Click();
        return;
    case 1:
        OneStep2Click();
        return;
    case AutoApproachItem:
    case FastApproachItem:
        AutoApproach1Click(index == FastApproachItem);
        return;
    default:
        if (index >= ApproachUserFirst && index < model_.Approach.size())
            ApproachClick(index);
    }
}

std::function<void()> TApproachCommands::Guarded(std::function<void()> f)
{
    // Only a weak reference: a continuation run after the commands object is destroyed does
    // nothing instead of using a dangling `this`.
    return [alive = std::weak_ptr<bool>(alive_), f = std::move(f)] {
        if (!alive.expired())
            f();
    };
}

void TApproachCommands::Stop()
{
    // Ends a running UserStep chain at its next step; ApproachClick clears it only once the
    // previous motion is idle.
    stepsStopped_ = true;
    actions_.StopMotion();
}

void TApproachCommands::RetractClick(int index)
{
    // A running approach stops first; the retract follows once it has ended.
    Stop();
    UncheckAll();
    userApproachEnabled_ = true;
    checkedRetract_ = index;
    // Item 0 only pulls Z back; the fine approach becomes the default.
    if (index == 0) {
        actions_.RetractZ();
        approachDefault_ = 0;
        return;
    }
    approachDefault_ = AutoApproachItem;
    // Set before the motion; the item's step count is written to Stepper/RetSteps before
    // CoarseRetract starts, DefaultItemSteps for an index beyond the steps.
    MicroscopeState.ZState = ZCoarseRetracted;
    const int steps =
        index < static_cast<int>(model_.RetractSteps.size()) ? model_.RetractSteps[size_t(index)] : DefaultItemSteps;
    if (MainIni)
        MainIni->WriteInteger("Stepper", "RetSteps", steps);
    actions_.CoarseRetract();
}

void TApproachCommands::Engage()
{
    // At the approach's gain, as the approach engages: a loop that turns out
    // to press the tip in does so slowly enough for the watch to stop it.
    const bool toggled = !actions_.ApproachKiActive();
    // Switches the approach gain on only when it is off, and remembers that it did.
    if (toggled)
        actions_.ToggleKi();
    actions_.EngageZ();
    // Once Z is idle only the switch made here is undone, and only if the gain is still on.
    actions_.AfterMotion(Guarded([this, toggled] {
        if (toggled && actions_.ApproachKiActive())
            actions_.ToggleKi();
    }));
}

void TApproachCommands::RetractedSteps(bool up, int n)
{
    actions_.RetractZ();
    // The steps only once Z is down.
    actions_.AfterMotion(Guarded([this, up, n] {
        actions_.PowerOn();
        bool touching = false;
        // Steps up never test contact; a step down that finds contact ends the loop and warns
        // after the tip is engaged and the motor is off.
        for (int i = 0; i < n && !touching; ++i) {
            if (up)
                actions_.StepUp();
            else
                touching = !actions_.StepDownUnlessTouching();
        }
        actions_.WaitMs(SettingMs("SlowZ"));
        Engage();
        actions_.PowerOff();
        actions_.RefreshCoarseWindow();
        if (touching)
            ShowMessage(MsgKind::Warning, TipTouchesText);
    }));
}

void TApproachCommands::OneStep1Click()
{
    RetractedSteps(true, 1);
}

void TApproachCommands::OneStep2Click()
{
    RetractedSteps(false, 1);
}

void TApproachCommands::FineApproach1Click()
{
    // A piezo retract's check ends; a coarse retract item stays checked.
    if (checkedRetract_ == 0)
        checkedRetract_ = -1;
    Engage();
    approachDefault_ = AutoApproachItem;
}

void TApproachCommands::AutoApproach1Click(bool fast)
{
    // With the laser off only a Yes goes on; a dismissed box answers No, so nothing starts.
    if (!actions_.LaserOn() &&
        ShowMessage(MsgKind::Confirmation, LaserOffQuestion, MsgButtons::YesNo) != MsgResult::Yes)
        return;
    UncheckAll();
    // On for the whole approach; FinishAutoApproach switches it off.
    if (!actions_.ApproachKiActive())
        actions_.ToggleKi();
    if (!fast) {
        actions_.AutoApproach(false);
        actions_.AfterMotion(Guarded([this] { FinishAutoApproach(); }));
        return;
    }
    actions_.AutoApproach(true);
    actions_.AfterMotion(Guarded([this] {
        // An Esc in the fast phase must not turn into the full approach
        // that follows it.
        if (!actions_.ApproachStopped())
            actions_.AutoApproach(false);
        // Either way FinishAutoApproach runs last, restoring the gain and disabling user
        // approaches.
        actions_.AfterMotion(Guarded([this] { FinishAutoApproach(); }));
    }));
}

void TApproachCommands::FinishAutoApproach()
{
    if (actions_.ApproachKiActive())
        actions_.ToggleKi();
    // The auto item is checked only when the approach was not aborted.
    if (!actions_.ApproachStopped())
        checkedApproach_ = AutoApproachItem;
    userApproachEnabled_ = false;
}

void TApproachCommands::ApproachClick(int index)
{
    // A running motion stops first.
    Stop();
    UncheckAll();
    checkedApproach_ = index;
    actions_.PowerOn();
    // Step count from the model, DefaultItemSteps beyond it; the FastZ time is read once for every
    // step.
    const int n =
        index < static_cast<int>(model_.ApproachSteps.size()) ? model_.ApproachSteps[size_t(index)] : DefaultItemSteps;
    const int t = SettingMs("FastZ");
    actions_.RetractZ();
    actions_.AfterMotion(Guarded([this, n, t] {
        // The stop meant for the motion before this one is spent.
        stepsStopped_ = false;
        // Each step is its own event-loop turn when motions run on it, so a Stop in between can be
        // handled.
        actions_.Later(Guarded([this, n, t] { UserStep(0, n, t); }));
    }));
}

void TApproachCommands::UserStep(int i, int n, int t)
{
    // n + 1 steps: configured counts rely on it.
    bool touching = false;
    // With n = 3, i runs 0 to 3: four steps. The chain ends on Stop, contact, or a link loss
    // during a step.
    if (i <= n && !stepsStopped_) {
        const int32_t lost = actions_.LinkLosses();
        touching = !actions_.StepDownUnlessTouching();
        // A motor whose link went with this step (the operator has been told)
        // ends the run here as a stop does, not with steps that go nowhere;
        // so does the sample come up to the retracted tip.
        if (!touching && actions_.LinkLosses() == lost) {
            actions_.WaitMs(t);
            actions_.Later(Guarded([this, i, n, t] { UserStep(i + 1, n, t); }));
            return;
        }
    }
    // Cleared whichever way the run ended, so the next one starts unstopped.
    stepsStopped_ = false;
    Engage();
    actions_.PowerOff();
    actions_.RefreshCoarseWindow();
    if (touching)
        ShowMessage(MsgKind::Warning, TipTouchesText);
}

// ---- the program's actions -------------------------------------------------------------------

TStepper* TWorkerApproachActions::StepperInUse() const
{
    // May be null; each stepper action below then does nothing.
    return Stepper;
}

void TWorkerApproachActions::RetractZ()
{
    if (TDeviceWorkers* w = workers_())
        w->RetractZ();
}

void TWorkerApproachActions::EngageZ()
{
    if (TDeviceWorkers* w = workers_())
        w->EngageZ();
}

void TWorkerApproachActions::AutoApproach(bool fast)
{
    // Step by step with the loop engaged is the fast one.
    if (TDeviceWorkers* w = workers_())
        w->AutoApproach(fast ? 1 : 0);
}

void TWorkerApproachActions::CoarseRetract()
{
    if (TDeviceWorkers* w = workers_())
        w->CoarseRetract();
}

void TWorkerApproachActions::PowerOn()
{
    if (TStepper* s = StepperInUse())
        s->PowerOn();
}

void TWorkerApproachActions::PowerOff()
{
    if (TStepper* s = StepperInUse())
        s->PowerOff();
}

void TWorkerApproachActions::StepUp()
{
    if (TStepper* s = StepperInUse())
        s->StepUp();
}

void TWorkerApproachActions::StepDown()
{
    if (TStepper* s = StepperInUse())
        s->StepDown();
}

bool TWorkerApproachActions::StepDownUnlessTouching()
{
    TStepper* s = StepperInUse();
    // Without a stepper the answer is "not touching", so steps go on without effect.
    return s == nullptr || s->StepsDownUntilContact(1);
}

int32_t TWorkerApproachActions::LinkLosses()
{
    const TStepper* s = StepperInUse();
    return s != nullptr ? s->LinkLosses : 0;
}

bool TWorkerApproachActions::LaserOn()
{
    const TStepper* s = StepperInUse();
    return s != nullptr && s->GetLaserOn();
}

void TWorkerApproachActions::WaitMs(int ms)
{
    // Hardware-timed, so the steps keep the instrument's pace.
    if (TDeviceWorkers* w = workers_())
        w->Link().DelayUs(ms * 1000);
}

void TWorkerApproachActions::StopMotion()
{
    if (TDeviceWorkers* w = workers_())
        w->StopMotion();
}

void TWorkerApproachActions::AfterMotion(std::function<void()> then)
{
    // Without workers the continuation runs at once, so a chain still finishes.
    if (TDeviceWorkers* w = workers_())
        w->Approach().WhenIdle(std::move(then));
    else
        then();
}

bool TWorkerApproachActions::ApproachStopped()
{
    TDeviceWorkers* w = workers_();
    // Only an aborted end counts; without workers nothing counts as stopped.
    return w != nullptr && w->Approach().LastEnd() == TApproachEnd::Aborted;
}

void TWorkerApproachActions::Later(std::function<void()> next)
{
    TDeviceWorkers* w = workers_();
    // A zero-delay timer only when motions run on the event loop; otherwise the next step runs at
    // once, within the current call.
    if (w != nullptr && w->MotionsOnEventLoop())
        QTimer::singleShot(0, std::move(next));
    else
        next();
}

} // namespace qvt
