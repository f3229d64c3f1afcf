// Every way the operator closes the Z loop or changes what it runs on, on the
// bundled settings with the sample in reach from the start (the simulator's
// Gap=0, as after a run that ended approached): the start, the items of the
// Down menu, the scale windows, the set point and bias edits, the input's
// offset, and Fast or a mode change while an approach runs. None of them
// presses the tip into the sample; what is refused is told.

#include "app/CreateForms.h"
#include "calib/AutoOffsetForm.h"
#include "calib/ScaleADDAForm.h"
#include "core/IniFile.h"
#include "core/SharedState.h"
#include "core/Startup.h"
#include "device/InOutForm.h"
#include "images/ScaleForm.h"
#include "mainwindow/MainQVTForm.h"
#include "motion/Approach.h"
#include "motion/Stepper.h"
#include "platform/MessageBoxes.h"
#include "scan/ApproachMenus.h"
#include "scan/DeviceWorkers.h"
#include "scan/FeedbackForm.h"
#include "scan/ScanParaForm.h"
#include "sim/SimController.h"
#include "support/KeyInput.h"
#include "support/TestSupport.h"
#include "widgets/NumericEdit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace qvt {
namespace {

constexpr int InvertedInput = 1; // "ADC1CheckBox2=1": IN0, the contact mode's error input, inverted

class BundledEngage : public ::testing::Test {
protected:
    // The crash records are read after every test (the tests' main).
    void TearDown() override
    {
        if (MainQVTForm != nullptr)
            MainQVTForm->close();
        DestroyAllForms();
        MicroscopeState.ZState = ZCoarseRetracted;
    }

    // The bundled settings on the fast clock, controller type `type`;
    // `qvt` edits the copy of the program's settings.
    void Start(int type = 26, const std::function<void(QByteArray&)>& qvt = nullptr, int invertedInput = 0)
    {
        ASSERT_TRUE(test::CopyBundledSettings(dir_));
        QByteArray simIni = dir_.ReadFile("ini/sim.ini").replace("Mode=RealTime", "Mode=Fast");
        simIni.replace("Type=26", "Type=" + QByteArray::number(type));
        dir_.WriteFile("ini/sim.ini", simIni);
        QByteArray qvtIni = dir_.ReadFile("ini/qvt.ini");
        if (invertedInput == InvertedInput)
            qvtIni.replace("ADC1CheckBox1=1", "ADC1CheckBox1=1\r\nADC1CheckBox2=1");
        if (qvt)
            qvt(qvtIni);
        dir_.WriteFile("ini/qvt.ini", qvtIni);
        LoadDriverName(dir_.Path(), {"qvt"});
        int exitCode = -1;
        ASSERT_TRUE(CreateAllForms("qvt", exitCode) && Simulator() != nullptr);
        StartUp();
        QCoreApplication::processEvents();
    }

    static sim::SimController* Simulator()
    {
        return InOutForm != nullptr ? dynamic_cast<sim::SimController*>(InOutForm->Driver()) : nullptr;
    }

    // `ms` of the instrument's time, the program's messages handled as they come.
    static void RunFor(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            InOutForm->DelayUs(1000);
            if (i % 20 == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }

    static void WaitForMotion()
    {
        // The bound only proves that the motion ends.
        ASSERT_TRUE(test::RunLoopUntil([] { return !DeviceWorkers->Approach().Busy(); }, 300000));
        ScanParaForm->WenigWichtigTimerTimer();
    }

    static void ChooseMode(int mode)
    {
        QComboBox* modes = feedbackForm->ComboBox1();
        modes->setCurrentIndex(mode + 1);
        emit modes->activated(mode + 1);
    }

    static void Type(QLineEdit* edit, const QString& text)
    {
        edit->setFocus();
        edit->selectAll();
        test::TypeAndEnter(edit, text);
    }

    static void Down()
    {
        ScanParaForm->PopupMenu1()->actions()[AutoApproachItem]->trigger();
        WaitForMotion();
    }

    void Approached()
    {
        Down();
        ASSERT_EQ(DeviceWorkers->Approach().LastEnd(), TApproachEnd::Approached)
            << boxes_.Texts().join("|").toStdString();
        ASSERT_EQ(MicroscopeState.ZState.load(), ZApproached);
        boxes_.Clear();
    }

    QString StatusLine() const { return ScanParaForm->StatusBar()->text(); }

    // Settings › Scale opened, and its "Invers" box of IN0 (the contact error input).
    static QCheckBox* InputInversBox()
    {
        MainQVTForm->MenuItem("ScaleItem")->trigger();
        QCoreApplication::processEvents();
        return ScaleForm != nullptr ? ScaleForm->findChild<QCheckBox*>("ADC1CheckBox2") : nullptr;
    }

    // The watch caught a press: the piezo held retracted, the state and the
    // status line say so, and the operator is told once.
    void ExpectRetractedAtThePress()
    {
        WaitForMotion();
        RunFor(1000);
        EXPECT_EQ(Simulator()->CrashCount(), 0);
        EXPECT_EQ(boxes_.Texts(), QStringList{EngagePressedText});
        EXPECT_TRUE(InOutForm->RetractFlag.load());
        EXPECT_EQ(MicroscopeState.ZState.load(), ZPiezoRetracted);
        ScanParaForm->WenigWichtigTimerTimer();
        EXPECT_EQ(StatusLine(), "Piezo Retracted");
    }

    test::TempDir dir_;
    ScriptedMessageResponder boxes_;
};

// ---- the start ---------------------------------------------------------------------------

TEST_F(BundledEngage, AStartHoldsThePiezoRetractedWhateverTheLoopWouldDo)
{
    // An inverted error input, then a tunnelling mode at a stored bias of
    // 0 V: either loop, closed on the sample in reach, presses the tip in.
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "inverted input" : "STM at 0 V");
        if (c == 0)
            Start(26, nullptr, InvertedInput);
        else
            Start(26, [](QByteArray& qvt) {
                qvt.replace("Feedback=3", "Feedback=0");
                qvt.replace("Edit2_0=0.5", "Edit2_0=0");
            });
        WaitForMotion();
        RunFor(10000);
        ScanParaForm->WenigWichtigTimerTimer();
        EXPECT_EQ(Simulator()->CrashCount(), 0);
        // Held retracted: the loop closes only under an engage's watch.
        EXPECT_TRUE(InOutForm->RetractFlag.load()) << "the loop was closed on a surface never seen";
        EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join("|").toStdString();
        EXPECT_EQ(MicroscopeState.ZState.load(), ZCoarseRetracted);
        EXPECT_EQ(StatusLine(), "Coarse Retracted");
        boxes_.Clear();
        if (c == 1) {
            // The bias typed while nothing touches is taken.
            TNumericEdit* bias = ScanParaForm->Edit("Edit2");
            Type(bias, "0");
            EXPECT_EQ(bias->Color(), EditColor::White);
            RunFor(2000);
            EXPECT_EQ(Simulator()->CrashCount(), 0);
        }
        TearDown();
    }
}

// ---- the Down items ----------------------------------------------------------------------

TEST_F(BundledEngage, EachEngageOfAnInvertedLoopRetractsAtTheFirstPressAndSaysSo)
{
    // Down ▸ Piezo, Down ▸ One Step and a user approach item, each from the
    // piezo retracted over the sample in reach.
    const std::vector<int> items = {0, 1, ApproachUserFirst};
    for (int item : items) {
        SCOPED_TRACE(item);
        Start(
            26,
            [](QByteArray& qvt) {
                qvt.replace("[ScanPara]", "[ScanPara]\r\nApproachItemCaption5=2 down\r\nApproachItemSteps5=1");
            },
            InvertedInput);
        ScanParaForm->UpButton()->click(); // the piezo up
        WaitForMotion();
        ASSERT_EQ(MicroscopeState.ZState.load(), ZPiezoRetracted);
        QAction* action = ScanParaForm->PopupMenu1()->actions()[item];
        ASSERT_TRUE(action->isEnabled());
        action->trigger();
        // The user item makes its steps between motions: the engage ends it.
        ASSERT_TRUE(test::RunLoopUntil([this] { return !boxes_.Texts().isEmpty(); }, 300000));
        ExpectRetractedAtThePress();
        boxes_.Clear();
        TearDown();
    }
}

TEST_F(BundledEngage, ATunnellingApproachAtZeroBiasIsRefusedBeforeAnyStep)
{
    Start();
    ChooseMode(FeedbackSTM);
    TNumericEdit* bias = ScanParaForm->Edit("Edit2");
    Type(bias, "0");
    const int32_t from = Stepper->zCoarsePos;
    Down();
    EXPECT_EQ(boxes_.Texts(), QStringList{NoTunnellingBiasText});
    EXPECT_EQ(Stepper->zCoarsePos, from);
    EXPECT_NE(DeviceWorkers->Approach().LastEnd(), TApproachEnd::OutOfReach);
    EXPECT_TRUE(InOutForm->RetractFlag.load());
    // Down ▸ Piezo likewise.
    ScanParaForm->UpButton()->click();
    WaitForMotion();
    boxes_.Clear();
    ScanParaForm->PopupMenu1()->actions()[0]->trigger();
    WaitForMotion();
    EXPECT_EQ(boxes_.Texts(), QStringList{NoTunnellingBiasText});
    EXPECT_TRUE(InOutForm->RetractFlag.load());
    EXPECT_EQ(MicroscopeState.ZState.load(), ZPiezoRetracted);
}

TEST_F(BundledEngage, ABiasOfZeroIsRefusedWhileATunnellingLoopIsClosed)
{
    Start();
    ChooseMode(FeedbackSTM);
    Approached();
    TNumericEdit* bias = ScanParaForm->Edit("Edit2");
    Type(bias, "0");
    EXPECT_EQ(bias->Color(), EditColor::Red);
    EXPECT_EQ(boxes_.Texts(), QStringList{NoTunnellingBiasText});
    RunFor(1000);
    EXPECT_EQ(MicroscopeState.ZState.load(), ZApproached);
}

// ---- changes refused while approached ---------------------------------------------------

TEST_F(BundledEngage, TheLoopsScalesAreRefusedWhileApproached)
{
    Start();
    Approached();
    TQVTIniFile ini(dir_.Path() + "ini/qvt.ini");

    // Settings › Scale: the error input's "Invers", and Z's Min.
    QCheckBox* invers = InputInversBox();
    ASSERT_NE(invers, nullptr);
    invers->click();
    EXPECT_EQ(boxes_.Texts(), QStringList{RetractFirstText});
    EXPECT_FALSE(invers->isChecked());
    EXPECT_FALSE(MainIni->ReadBool("Scale", "ADC1CheckBox2", false));
    RunFor(1000);
    boxes_.Clear();
    auto* zMin = ScaleForm->findChild<QLineEdit*>("DAC1Edit3");
    ASSERT_NE(zMin, nullptr);
    const QString minBefore = MainIni->ReadString("Scale", "DAC1Edit3", "");
    Type(zMin, "10000");
    EXPECT_EQ(boxes_.Texts(), QStringList{RetractFirstText});
    EXPECT_EQ(MainIni->ReadString("Scale", "DAC1Edit3", ""), minBefore);
    EXPECT_EQ(ChannelTable[SlotZ].MinRaw.load(), -32000);
    RunFor(1000);
    ScaleForm->close();
    boxes_.Clear();

    // Settings › Scale AD/DA: IN0's "Invers".
    ScaleADDAForm->show();
    QCoreApplication::processEvents();
    auto* sgInvers = ScaleADDAForm->findChild<QCheckBox*>("SGInversCheck");
    ASSERT_NE(sgInvers, nullptr);
    sgInvers->click();
    EXPECT_EQ(boxes_.Texts(), QStringList{RetractFirstText});
    EXPECT_FALSE(ChannelTable[FirstAdcSlot].Invers.load());
    EXPECT_FALSE(sgInvers->isChecked());
    RunFor(1000);
    ScaleADDAForm->close();

    EXPECT_EQ(MicroscopeState.ZState.load(), ZApproached);
    EXPECT_FALSE(InOutForm->RetractFlag.load());
}

TEST_F(BundledEngage, AnInputOffsetIsTakenOnlyWithinWhatTheInputReads)
{
    Start();
    MainQVTForm->MenuItem("AutoOffsetItem")->trigger();
    ASSERT_NE(AutoOffsetForm, nullptr);
    QCoreApplication::processEvents();
    auto* proposal = AutoOffsetForm->findChild<TNumericEdit*>("Edit2");
    ASSERT_NE(proposal, nullptr);
    const QString before = MainIni->ReadString("Scale", "ADC1Edit5", "0");
    Type(proposal, "-1e5");
    EXPECT_EQ(proposal->Color(), EditColor::Red);
    EXPECT_EQ(MainIni->ReadString("Scale", "ADC1Edit5", "0"), before);
    AutoOffsetForm->close();
    Down();
    EXPECT_EQ(DeviceWorkers->Approach().LastEnd(), TApproachEnd::Approached);
}

// ---- set points --------------------------------------------------------------------------

TEST_F(BundledEngage, AContactSetPointBeyondThePressLimitIsCaughtByTheWatch)
{
    for (int type : {26, 29}) {
        SCOPED_TRACE(type);
        Start(type);
        Approached();
        Type(ScanParaForm->Edit("Edit1"), "3");
        ExpectRetractedAtThePress();
        boxes_.Clear();
        TearDown();
    }
}

TEST_F(BundledEngage, AnAmplitudeSetPointIsKeptBetweenTheNoiseAndTheFreeAmplitude)
{
    Start();
    ChooseMode(FeedbackNcAFMR);
    Approached();
    TNumericEdit* ref = ScanParaForm->Edit("Edit1");
    const struct {
        const char* Typed;
        double Kept;
    } cases[] = {{"0", AmplitudeSetpointFloorPercent},
                 {"-50", AmplitudeSetpointFloorPercent},
                 {"-0.001", AmplitudeSetpointFloorPercent},
                 {"150", 100.0},
                 {"1e9", 100.0},
                 {"50", 50.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        Type(ref, c.Typed);
        WaitForMotion();
        double shown = 0.0;
        ASSERT_TRUE(ParseEditValue(ref->text(), ref->Rules, shown));
        EXPECT_NEAR(shown, c.Kept, 0.01);
        EXPECT_NEAR(MainIni->ReadFloat("FeedPara", "Edit1_4", -1.0), c.Kept, 0.01);
        RunFor(1000);
        EXPECT_EQ(Simulator()->CrashCount(), 0);
    }
}

// ---- an approach is not disturbed --------------------------------------------------------

TEST_F(BundledEngage, FastAndAModeChangeWaitForTheApproachToEnd)
{
    // A surface out of reach: the approach runs long enough to be disturbed.
    Start(29, [](QByteArray& qvt) { qvt.replace("AppMaxSteps=30", "AppMaxSteps=3"); });
    Simulator()->ClearCrashes();
    ScanParaForm->PopupMenu1()->actions()[AutoApproachItem]->trigger();
    ASSERT_TRUE(DeviceWorkers->Approach().Busy());
    QToolButton* fast = MainQVTForm->FastSpeedButton();
    fast->click();
    EXPECT_FALSE(fast->isChecked());
    EXPECT_EQ(boxes_.Texts(), QStringList{MotionUnderWayText});
    boxes_.Clear();
    ChooseMode(FeedbackSTM);
    EXPECT_EQ(MicroscopeState.FeedbackMode.load(), FeedbackCmAFM);
    EXPECT_EQ(feedbackForm->ComboBox1()->currentIndex(), FeedbackCmAFM + 1);
    EXPECT_EQ(boxes_.Texts(), QStringList{MotionUnderWayText});
    boxes_.Clear();
    WaitForMotion();
    // The sample in reach: it lands, and no reason blames the polarity.
    EXPECT_EQ(DeviceWorkers->Approach().LastEnd(), TApproachEnd::Approached) << boxes_.Texts().join("|").toStdString();
}

// ---- the matrix ---------------------------------------------------------------------------

// Each way to close the loop or change what it runs on, from each Z state,
// on controller types 25, 26 and 29: the tip stays whole, what is refused is
// told, and the state shown is the loop's.
TEST_F(BundledEngage, EveryWayFromEveryStateOnEveryTypeLeavesTheTipWhole)
{
    enum Way { PiezoItem, OneStepItem, AutoItem, UserItem, ContactSetPoint, TunnellingAtZero, InvertInput };
    const std::vector<std::pair<Way, const char*>> ways = {
        {PiezoItem, "Down > Piezo"},       {OneStepItem, "Down > One Step"},
        {AutoItem, "Down > Auto Approach"}, {UserItem, "Down > user item"},
        {ContactSetPoint, "contact set point 3"}, {TunnellingAtZero, "STM at 0 V"},
        {InvertInput, "IN0 inverted"}};
    const QStringList told = {RetractFirstText, NoTunnellingBiasText, EngagePressedText};
    for (int type : {25, 26, 29}) {
        Start(type, [](QByteArray& qvt) {
            qvt.replace("[ScanPara]", "[ScanPara]\r\nApproachItemCaption5=1 down\r\nApproachItemSteps5=0\r\n"
                                      "RetractItemCaption2=1 up\r\nRetractItemSteps2=1");
        });
        for (int state : {ZCoarseRetracted, ZPiezoRetracted, ZApproached}) {
            for (const auto& [way, name] : ways) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", state " << state << ", " << name);
                // To the state: a coarse step up, the piezo up, or an approach.
                if (state == ZCoarseRetracted) {
                    ScanParaForm->PopupMenu2()->actions()[RetractUserFirst]->trigger();
                } else {
                    if (MicroscopeState.ZState.load() != ZApproached)
                        Down();
                    WaitForMotion();
                    if (state == ZPiezoRetracted)
                        ScanParaForm->PopupMenu2()->actions()[0]->trigger();
                }
                WaitForMotion();
                ASSERT_EQ(MicroscopeState.ZState.load(), state) << boxes_.Texts().join("|").toStdString();
                boxes_.Clear();
                switch (way) {
                case PiezoItem:
                case OneStepItem:
                case AutoItem:
                case UserItem: {
                    const int item = way == PiezoItem     ? 0
                                     : way == OneStepItem ? 1
                                     : way == AutoItem    ? AutoApproachItem
                                                          : ApproachUserFirst;
                    ScanParaForm->PopupMenu1()->actions()[item]->trigger();
                    WaitForMotion();
                    break;
                }
                case ContactSetPoint:
                    Type(ScanParaForm->Edit("Edit1"), "3");
                    WaitForMotion();
                    RunFor(500);
                    Type(ScanParaForm->Edit("Edit1"), "0.1");
                    WaitForMotion();
                    break;
                case TunnellingAtZero:
                    ChooseMode(FeedbackSTM);
                    WaitForMotion();
                    Type(ScanParaForm->Edit("Edit2"), "0");
                    WaitForMotion();
                    RunFor(500);
                    Type(ScanParaForm->Edit("Edit2"), "0.5");
                    ChooseMode(FeedbackCmAFM);
                    WaitForMotion();
                    break;
                case InvertInput: {
                    QCheckBox* invers = InputInversBox();
                    ASSERT_NE(invers, nullptr);
                    invers->click();
                    RunFor(500);
                    if (invers->isChecked())
                        invers->click(); // taken with the loop open: back as it was
                    ScaleForm->close();
                    break;
                }
                }
                RunFor(500);
                ScanParaForm->WenigWichtigTimerTimer();
                EXPECT_EQ(Simulator()->CrashCount(), 0);
                EXPECT_EQ(Simulator()->GuardViolationCount(), 0);
                for (const QString& text : boxes_.Texts())
                    EXPECT_TRUE(told.contains(text)) << text.toStdString();
                // The state shown is the loop's.
                EXPECT_EQ(InOutForm->RetractFlag.load(), MicroscopeState.ZState.load() != ZApproached);
                Simulator()->ClearCrashes();
            }
        }
        TearDown();
    }
}

} // namespace
} // namespace qvt
