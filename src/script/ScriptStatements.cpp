/*
 * Carries out the script statements that act on the instrument and its windows. Run stores the
 * interpreter, sends the statement code to one method per statement, and then passes on any box
 * texts. Each method reads its own arguments token by token through Open, Text, Number, Comma and
 * Close. These raise the script error named for them and return false, so a method stops at the
 * first bad argument. Actions go out through IScriptDevice, and results come back as data-file or
 * memo lines through IScriptRun, or as the interpreter variable C.
 */
#include "script/ScriptStatements.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "script/ScriptInterpreter.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {

// The rounded value is cast straight to int, so it must already lie in int's range; the clamps
// ahead of several calls keep it there.
int RoundToInt(double value)
{
    return static_cast<int>(Round(value));
}

QString ValueText(double value)
{
    return GeneralText(value, 15);
}

// The clamp to ±2e9 keeps the rounded value inside int: 3.6 gives "4", and 5e12 gives
// "2000000000".
QString IntText(double value)
{
    return QString::number(RoundToInt(std::clamp(value, -2.0e9, 2.0e9)));
}

// True when the current token can begin an expression, including a leading "(" or unary minus, so
// anything else can be reported as ErrNumberExpected before ReadExpression runs.
bool StartsExpression(const TScriptInterpreter& s)
{
    const TScriptToken& t = s.Token();
    return t.Kind == TokIdentifier || t.Kind == TokInteger || t.Kind == TokFloat || t.Kind == TokFunction ||
           s.IsSign("(") || s.IsSign("-");
}

} // namespace

// DayNumber times 86400 is the time in seconds, rounded to whole seconds: name "run" with a
// DayNumber of 1.5 gives "run_129600".
QString StampedDataName(const QString& name, const QDateTime& localTime)
{
    const double seconds = Round(DayNumber(localTime) * 86400.0);
    return name + "_" + QString::number(static_cast<qint64>(seconds));
}

double ChannelValue(int address, int32_t raw, int& error)
{
    error = 0;
    const TIOScale* scale = nullptr;
    // A positive address is looked up among the ADC slots, and the first slot holding that address
    // wins.
    if (address > 0) {
        for (int slot = FirstAdcSlot; slot < ChannelSlotCount; ++slot)
            if (ChannelTable[slot].Address.load() == address) {
                scale = &ChannelTable[slot];
                break;
            }
    } else if (address >= -(DacCount - 1)) {
        // Zero down to -(DacCount-1) index the table directly: address -3 uses ChannelTable[3].
        scale = &ChannelTable[-address];
    } else {
        error = ErrParameter;
        return 0.0;
    }
    // An address that no ADC slot holds gives the raw value unscaled.
    if (scale == nullptr)
        return raw;
    // For example raw 100, Offset -50 and Factor 0.5 give 25.
    return (static_cast<double>(raw) + scale->Offset.load()) * scale->Factor.load();
}

// The name must already be upper case; FEEDPARA and GETFEEDPARA share this map, so a set and a
// later read reach the same edit.
QString FeedParaEdit(const QString& upperName)
{
    if (upperName == "REF")
        return "Edit1";
    if (upperName == "KI")
        return "Edit5";
    if (upperName == "KP")
        return "Edit6";
    if (upperName == "BIAS")
        return "Edit2";
    if (upperName == "FLYHEIGHT")
        return "Edit14";
    return {};
}

// script_ stays null until Run sets it, and every argument and error helper dereferences it, so
// they may only be used inside Run.
TScriptStatements::TScriptStatements(IScriptDevice& device, IScriptRun& run) : device_(device), run_(run) {}

// ---- arguments --------------------------------------------------------------------------------

void TScriptStatements::Error(int code)
{
    // What the windows said comes before the error it led to.
    SayBoxTexts();
    script_->ScriptError(code);
}

bool TScriptStatements::Stopped() const
{
    // Done, Started and SleepFor consult this, so a step cut short by the operator's stop is not
    // reported as a script error.
    return !script_->Running;
}

// When reading the token already set an error code, it returns false without raising a second
// error; only a wrong sign raises `error`.
bool TScriptStatements::Sign(const char* sign, int error)
{
    script_->GetToken();
    if (script_->ErrorCode != 0)
        return false;
    if (!script_->IsSign(sign)) {
        Error(error);
        return false;
    }
    return true;
}

bool TScriptStatements::Open()
{
    return Sign("(", ErrOpenParen);
}

bool TScriptStatements::Comma()
{
    return Sign(",", ErrCommaExpected);
}

bool TScriptStatements::Close()
{
    return Sign(")", ErrCloseParen);
}

// v may be assigned even when evaluation fails, so callers must go by the return value and not by
// v.
bool TScriptStatements::Number(double& v)
{
    script_->GetToken();
    if (script_->ErrorCode != 0)
        return false;
    if (!StartsExpression(*script_)) {
        Error(ErrNumberExpected);
        return false;
    }
    v = script_->ReadExpression();
    return script_->ErrorCode == 0;
}

// Only a string token is accepted; its text is passed on as written, and callers upper-case it
// where case must not matter.
bool TScriptStatements::Text(QString& s, int error)
{
    script_->GetToken();
    if (script_->ErrorCode != 0)
        return false;
    if (script_->Token().Kind != TokString) {
        Error(error);
        return false;
    }
    s = script_->Token().Text;
    return true;
}

bool TScriptStatements::Set(const QString& window, const QString& name, const QString& text)
{
    return Done(device_.SetControlValue(window, name, text));
}

// ControlDone and ControlNotHandled both count as done; only ControlNotDone fails.
bool TScriptStatements::Done(int result)
{
    if (result != ControlNotDone)
        return true;
    // A call given up because the operator stopped the script is no fault of the script.
    if (!Stopped())
        Error(ErrOutOfRange);
    return false;
}

bool TScriptStatements::Click(const QString& window, const QString& name)
{
    // A text that is no integer leaves a button's state alone; its click still runs.
    return Set(window, name, QString());
}

// Returns its argument, so callers can test the start and raise the error in one step; a refusal
// after the stop is silent.
bool TScriptStatements::Started(bool started)
{
    if (!started && !Stopped())
        Error(ErrOutOfRange);
    return started;
}

void TScriptStatements::SayBoxTexts()
{
    // TakeBoxTexts empties the device's list, so each text reaches the memo once, whether through
    // Error or at the end of Run.
    for (const QString& text : device_.TakeBoxTexts())
        run_.WriteMemoLine(text);
}

void TScriptStatements::SleepFor(double seconds)
{
    // The deadline is fixed once, so time SleepMs oversleeps is not added on. For example, 0.12 s
    // sleeps 50, 50, then about 20 ms, and zero or negative seconds do not sleep at all.
    const double end = device_.Seconds() + seconds;
    // The last step sleeps only what is left: a 10 ms bias pulse must not stay on for a whole poll.
    for (double left = seconds; !Stopped() && left > 0.0; left = end - device_.Seconds())
        device_.SleepMs(static_cast<int>(std::clamp(std::ceil(left * 1000.0), 1.0, double(PollMs))));
}

// ---- the statements -----------------------------------------------------------------------------

void TScriptStatements::Run(int code, TScriptInterpreter& script)
{
    // Kept after Run returns; every helper below reads the interpreter through it.
    script_ = &script;
    switch (code) {
    case StClrScr:
        device_.ClearMemo();
        break;
    // These statements are accepted with no arguments read and no action.
    case StPoint:
    case StMoveRef:
    case StFreiLauf:
    case StMoveSonde:
    case StGetOffset:
        break;
    case StLine:
        Line();
        break;
    case StImage:
        NumbersOnly(2);
        break;
    case StFileName:
        FileName();
        break;
    case StSetPoint:
    case StToggleTime:
        NumbersOnly(1);
        break;
    case StColor:
        NumbersOnly(3);
        break;
    case StWait:
        Wait();
        break;
    case StGetChannel:
        GetChannel();
        break;
    case StMove:
        Move();
        break;
    case StSpectStart:
        SpectStart();
        break;
    case StSpectPara:
        SpectPara();
        break;
    case StScanImage:
        ScanImage(false);
        break;
    case StScanPara:
        ScanPara();
        break;
    case StFeedPara:
        FeedPara();
        break;
    case StVPulse:
        VPulse();
        break;
    case StBeep:
        device_.Beep();
        break;
    case StGoXY:
        GoXY();
        break;
    case StScanLine:
        ScanImage(true);
        break;
    case StSetChannel:
        SetChannel();
        break;
    case StSetLaser:
        SetLaser();
        break;
    case StDncStart:
        DncStart();
        break;
    case StDncPara:
        DncPara();
        break;
    case StGetFeedPara:
        GetFeedPara();
        break;
    default:
        break;
    }
    // Runs after every statement, including those that returned early on an error.
    SayBoxTexts();
}

// Reads "(a, b, c)" for count 3 and returns at the first bad token; parse errors are the only
// outcome.
void TScriptStatements::NumbersOnly(int count)
{
    // The arguments are read and checked; the statement has no effect.
    double v = 0.0;
    if (!Open())
        return;
    for (int i = 0; i < count; ++i)
        if ((i > 0 && !Comma()) || !Number(v))
            return;
    Close();
}

void TScriptStatements::Line()
{
    QString mode;
    double n = 0.0, v = 0.0;
    if (!Open() || !Text(mode, ErrQuoteExpected))
        return;
    // The mode is matched with case: "X", "Y", "Z" and lower-case "t" only.
    if (mode != "X" && mode != "Y" && mode != "Z" && mode != "t") {
        Error(ErrModeNotSupported);
        return;
    }
    if (!Comma() || !Number(n) || !Comma() || !Number(v) || !Close())
        return;
    // Written only once the whole argument list has parsed: a header line, then an empty line.
    run_.WriteDataLine("# Point, LineIndex, Time, Ukelvin, X, Y, Z, Slope");
    run_.WriteDataLine(QString());
}

void TScriptStatements::FileName()
{
    QString name;
    if (!Open() || !Text(name, ErrQuoteExpected) || !Close())
        return;
    // The data file stays inside the data folder: no folders, no way up. A
    // name with two points in it is still a plain file there.
    if (name.contains('/') || name.contains('\\') || name == "..") {
        Error(ErrDataFile);
        return;
    }
    // The error code NewDataFile returns is raised as the script's error.
    if (const int error = run_.NewDataFile(StampedDataName(name, device_.LocalNow())); error != 0)
        Error(error);
}

void TScriptStatements::Wait()
{
    double seconds = 0.0;
    if (!Open() || !Number(seconds) || !Close())
        return;
    // Ends early when the script stops, and does nothing for zero or negative seconds.
    SleepFor(seconds);
}

void TScriptStatements::GetChannel()
{
    double a = 0.0;
    if (!Open() || !Number(a) || !Close())
        return;
    // Clamped before rounding so the cast fits int; the lower bound is checked before the register
    // is read, so a refused address costs no read.
    const int address = RoundToInt(std::clamp(a, -65536.0, 65536.0));
    if (address < -(DacCount - 1)) {
        Error(ErrParameter);
        return;
    }
    const int32_t raw = device_.ReadReg(address);
    int error = 0;
    const double value = ChannelValue(address, raw, error);
    if (error != 0) {
        Error(error);
        return;
    }
    // The scaled value is handed to the script as variable C.
    script_->SetVariable("C", value);
}

void TScriptStatements::Move()
{
    QString what;
    double n = 0.0;
    if (!Open() || !Text(what) || !Comma() || !Number(n) || !Close())
        return;
    // Clamped before rounding, and the kind is matched without case: MOVE("cz", -2.6) moves Z by
    // -3 coarse steps.
    n = std::clamp(n, -1.0e6, 1.0e6);
    what = what.toUpper();
    const int steps = RoundToInt(n);
    if (what == "CX" || what == "CY" || what == "CZ") {
        const TCoarseAxis axis = what == "CX" ? TCoarseAxis::X : what == "CY" ? TCoarseAxis::Y : TCoarseAxis::Z;
        device_.CoarseSteps(axis, steps);
    } else if (what == "APPROACH" || what == "RETRACT") {
        // APPROACH and RETRACT use the step count as a menu item index, so a negative count is
        // refused.
        if (n < 0.0) {
            Error(ErrOutOfRange);
            return;
        }
        const QString menu = what == "APPROACH" ? "PopupMenu1" : "PopupMenu2";
        Done(device_.ClickMenuItem(ScriptWindows::ScanPara, menu, steps));
    } else if (what == "X" || what == "Y") {
        // X and Y pass the clamped but unrounded value to the ScanPara edits.
        Set(ScriptWindows::ScanPara, what == "X" ? "Edit7" : "Edit8", ValueText(n));
    } else {
        Error(ErrFirstParameter);
    }
}

void TScriptStatements::SpectStart()
{
    // A run stopped with the script saved nothing to name.
    if (!Started(device_.SpectroscopyRun()) || Stopped())
        return;
    // Written only after the run has ended, with the last save name read from the user ini.
    if (UserIni != nullptr && UserIni->ReadBool("SpektOpt", "AutoSave", false))
        run_.WriteDataLine("#Saved Spectoscopy as: " + UserIni->ReadString("SpektOpt", "LastSaveName", QString()));
}

// `named` tells which of `name` (upper-cased) or `n` was filled; the other keeps the value it came
// in with.
bool TScriptStatements::NameOrNumberAndValue(bool& named, QString& name, double& n, double& v)
{
    // "(" then a parameter named by a string or numbered by an expression, "," and the value, ")".
    if (!Open())
        return false;
    script_->GetToken();
    if (script_->ErrorCode != 0)
        return false;
    named = script_->Token().Kind == TokString;
    if (named) {
        name = script_->Token().Text.toUpper();
    } else if (!StartsExpression(*script_)) {
        Error(ErrNumberExpected);
        return false;
    } else {
        n = script_->ReadExpression();
        if (script_->ErrorCode != 0)
            return false;
    }
    return Comma() && Number(v) && Close();
}

void TScriptStatements::SpectPara()
{
    QString name;
    double n = 0.0, v = 0.0;
    bool named = false;
    if (!NameOrNumberAndValue(named, name, n, v))
        return;
    if (named) {
        if (name == "AUTOSAVE") {
            if (UserIni != nullptr)
                UserIni->WriteBool("SpektOpt", "AutoSave", v != 0.0);
            Click(ScriptWindows::Spekt, "SaveButton");
        }
        return;
    }
    // The range is checked before rounding, so 0.4 rounds to index 0 and sets ComboBox1 with an
    // integer text. SPECTPARA(3, 1.5) sets Edit3 to "1.5".
    if (n < 0.0 || n > 100.0) {
        Error(ErrOutOfRange);
        return;
    }
    const int index = RoundToInt(n);
    if (index == 0)
        Set(ScriptWindows::Spekt, "ComboBox1", IntText(v));
    else
        Set(ScriptWindows::Spekt, QString("Edit%1").arg(index), ValueText(v));
}

void TScriptStatements::ScanImage(bool oneLine)
{
    double lines = 0.0;
    if (oneLine && (!Open() || !Number(lines) || !Close()))
        return;
    // The frame end's save names a new last file; a frame refused or cut
    // short leaves it as it was and must not be noted as saved.
    const QString lastSaved = MainIni != nullptr ? MainIni->ReadString("Save", "LastFile", QString()) : QString();
    // Cleared before the start, so a frame end from an earlier scan cannot satisfy this
    // statement's wait.
    device_.ResetPictureReady();
    // SCANLINE passes its clamped, rounded line count; a full frame passes 0.
    if (!Started(device_.StartScan(oneLine ? RoundToInt(std::clamp(lines, -2.0e9, 2.0e9)) : 0)))
        return;
    if (oneLine) {
        if (!Stopped())
            device_.WaitPictureReady(-1);
        // Its lines done or the script stopped: the scan it started pauses.
        device_.PauseScan();
        return;
    }
    if (!Stopped()) {
        const double speed = ScanParams.Speed.load();
        // Four times the frame's pixels over speed, in ms, plus 1 s: 256 pixels at speed 2 give
        // 513000 ms. A speed of 0.1 or less waits without limit.
        const int timeout = speed > 0.1 ? RoundToInt(ScanParams.Pixels.load() / speed * 4.0 * 1000.0 + 1000.0) : -1;
        const bool ready = device_.WaitPictureReady(timeout);
        // A time-out pauses the scan only when the fast speed button is down; otherwise the
        // statement just goes on.
        if (!ready && !Stopped() && device_.FastSpeedButtonDown()) {
            // The message says the scan was stopped, so it is.
            device_.PauseScan();
            run_.WriteMemoLine("Fast Scan took too long! Scan was stopped!");
        }
        device_.ProcessMessages();
    }
    // Stopped before the frame's end: the scan it started pauses, as
    // SCANLINE's does, so the next script's scan finds it paused.
    if (Stopped())
        device_.PauseScan();
    // LastFile is compared with its value from before the start, so only a save made by this frame
    // is noted. Path defaults to "C:" and the file gets ".txt".
    if (MainIni != nullptr && MainIni->ReadBool("Save", "AutoSaveScan", false) &&
        MainIni->ReadString("Save", "LastFile", QString()) != lastSaved)
        run_.WriteDataLine("#Saved Image as: \"" +
                           QDir(MainIni->ReadString("Save", "Path", "C:"))
                               .filePath(MainIni->ReadString("Save", "LastFile", QString()) + ".txt"));
}

void TScriptStatements::ScanPara()
{
    QString name;
    double v = 0.0;
    if (!Open() || !Text(name) || !Comma() || !Number(v) || !Close())
        return;
    name = name.toUpper();
    // Each of these six names sets its control with the full-precision value text, PIXEL's combo
    // box included.
    static const std::pair<const char*, const char*> edits[] = {
        {"RANGE", "Edit3"}, {"SPEED", "Edit4"}, {"PIXEL", "ComboBox1"},
        {"X", "Edit7"},     {"Y", "Edit8"},     {"ANGLE", "Edit9"},
    };
    for (const auto& [key, edit] : edits)
        if (name == key) {
            Set(ScriptWindows::ScanPara, edit, ValueText(v));
            return;
        }
    if (name == "LINENR") {
        // Checked before rounding: with 256 pixels, values above 9 and below 256 are accepted.
        if (v > 9.0 && v < ScanParams.Pixels.load())
            ScanParams.CurrentLine = static_cast<int16_t>(RoundToInt(v));
        else
            Error(ErrOutOfRange);
    } else if (name == "1D") {
        // A nonzero value clicks item 0 of ScanPopup, and zero clicks item 1.
        Done(device_.ClickMenuItem(ScriptWindows::Main, "ScanPopup", v != 0.0 ? 0 : 1));
    } else if (name == "AUTOSAVE") {
        if (MainIni != nullptr)
            MainIni->WriteBool("Save", "AutoSaveScan", v != 0.0);
        Click(ScriptWindows::Main, "SaveButton");
    } else {
        Error(ErrFirstParameter);
    }
}

void TScriptStatements::FeedPara()
{
    QString name;
    double v = 0.0;
    if (!Open() || !Text(name) || !Comma() || !Number(v) || !Close())
        return;
    // An unknown name is error ErrFirstParameter, and no control is touched.
    const QString edit = FeedParaEdit(name.toUpper());
    if (edit.isEmpty())
        Error(ErrFirstParameter);
    else
        Set(ScriptWindows::ScanPara, edit, ValueText(v));
}

void TScriptStatements::GetFeedPara()
{
    QString name;
    if (!Open() || !Text(name) || !Close())
        return;
    const QString edit = FeedParaEdit(name.toUpper());
    if (edit.isEmpty()) {
        Error(ErrFirstParameter);
        return;
    }
    QString text;
    if (!Done(device_.GetControlValue(ScriptWindows::ScanPara, edit, text)))
        return;
    double value = 0.0;
    // The edit's text must parse as a number, or ErrNoFloat is raised and C keeps its old value.
    if (!ParseNumber(text, value)) {
        Error(ErrNoFloat);
        return;
    }
    script_->SetVariable("C", value);
}

void TScriptStatements::VPulse()
{
    double t = 0.0, u = 0.0;
    if (!Open() || !Number(t) || !Comma() || !Number(u) || !Close())
        return;
    // A negative time would lower the controller's shared delay debt.
    t = std::max(t, 0.0);
    // The bias is saved before it changes, so it can be restored after the pulse.
    const double before = device_.CurrentBias();
    // The loop holds Z for the pulse, or it would chase
    // the current the pulse changes (none at 0 V) into the sample.
    const bool pulse = t > 0.0;
    if (pulse)
        device_.HoldZ(true);
    device_.SetBias(u);
    // Pulses shorter than HardwarePulseLimit are timed by the controller (0.005 s gives
    // DelayUs(5000)); longer ones sleep through SleepFor and end early when the script stops.
    if (t < HardwarePulseLimit)
        device_.DelayUs(RoundToInt(t * 1.0e6));
    else
        SleepFor(t);
    // Even a pulse of no length ends at the bias the windows show and the
    // parameter file states.
    device_.SetBias(before);
    if (pulse)
        device_.HoldZ(false);
}

void TScriptStatements::GoXY()
{
    double fx = 0.0, fy = 0.0;
    if (!Open() || !Number(fx) || !Comma() || !Number(fy) || !Close())
        return;
    // Both fractions must lie in 0..1 inclusive; outside that range nothing moves.
    if (fx < 0.0 || fx > 1.0 || fy < 0.0 || fy > 1.0) {
        Error(ErrOutOfRange);
        return;
    }
    double x = 0.0, y = 0.0;
    device_.FractionToPosition(fx, fy, x, y);
    device_.GoToXYPhys(x, y);
}

void TScriptStatements::SetChannel()
{
    double c = 0.0, v = 0.0;
    if (!Open() || !Number(c) || !Comma() || !Number(v) || !Close())
        return;
    // The channel is clamped and rounded. Channel 9 writes register 41 with the value clamped to
    // 0..511 and rounded; every other channel gets the unrounded value through SetDacPhys.
    const int channel = RoundToInt(std::clamp(c, -256.0, 256.0));
    if (channel == 9)
        device_.WriteReg(41, RoundToInt(std::clamp(v, 0.0, 511.0)));
    else
        device_.SetDacPhys(channel, v);
}

void TScriptStatements::SetLaser()
{
    double v = 0.0;
    if (!Open() || !Number(v) || !Close())
        return;
    // Any positive value turns the laser on; zero or a negative value turns it off.
    device_.SetLaserButton(v > 0.0);
}

void TScriptStatements::DncStart()
{
    // Works like SpectStart, but with a resonance sweep and the main ini's "dncopt" section.
    if (!Started(device_.ResonanceSweep()) || Stopped())
        return;
    if (MainIni != nullptr && MainIni->ReadBool("dncopt", "AutoSave", false))
        run_.WriteDataLine("#Saved Spectrum as: " + MainIni->ReadString("dncopt", "LastSaveName", QString()));
}

void TScriptStatements::DncPara()
{
    QString name;
    double n = 0.0, v = 0.0;
    bool named = false;
    if (!NameOrNumberAndValue(named, name, n, v))
        return;
    if (named) {
        if (name == "AUTOSAVE") {
            if (MainIni != nullptr)
                MainIni->WriteBool("dncopt", "AutoSave", v != 0.0);
            Click(ScriptWindows::Dnc, "SaveButton");
        } else if (name == "INPUTGAIN") {
            // Only exactly 1, 10 or 100 are accepted, and 100 only while InputRadio100 is visible.
            // The radio named by the integer text is then set to "1".
            const bool known = v == 1.0 || v == 10.0 || v == 100.0;
            if (!known || (v == 100.0 && !device_.ControlVisible(ScriptWindows::Dnc, "InputRadio100"))) {
                Error(ErrInputGain);
                return;
            }
            Set(ScriptWindows::Dnc, "InputRadio" + IntText(v), "1");
        }
        return;
    }
    // The range is checked before rounding, so the index runs from 1 to 100. Indexes 1 to 4 are
    // edits, 5 to 8 are the controls below, and higher indexes set nothing.
    if (n < 1.0 || n > 100.0) {
        Error(ErrOutOfRange);
        return;
    }
    const int index = RoundToInt(n);
    if (index <= 4)
        Set(ScriptWindows::Dnc, QString("Edit%1").arg(index), ValueText(v));
    else if (index == 5)
        Set(ScriptWindows::Dnc, "RedBandwidthButton", IntText(v));
    else if (index == 6)
        Set(ScriptWindows::Dnc, "ComboBox2", IntText(v));
    else if (index == 7)
        Set(ScriptWindows::Dnc, "ComboBox3", IntText(v));
    else if (index == 8)
        Set(ScriptWindows::Dnc, "SpeedButton2", IntText(v));
}

} // namespace qvt
