// Every way the operator moves Z or the coarse motor, on the bundled
// settings and each controller type, in each state of the tip: retracted,
// approached, scanning. The simulated tip is the judge: no way of them
// presses it into the sample, and what is refused says so.

#include "app/BundledProgram.h"
#include "app/CreateForms.h"
#include "core/IniFile.h"
#include "core/SharedState.h"
#include "device/FeedbackRecord.h"
#include "device/InOutForm.h"
#include "mainwindow/MainQVTForm.h"
#include "motion/Approach.h"
#include "motion/CoarseForm.h"
#include "motion/Stepper.h"
#include "navigator/SelForm.h"
#include "platform/MessageBoxes.h"
#include "protocol/ControlCodes.h"
#include "scan/DeviceWorkers.h"
#include "scan/GoXYThread.h"
#include "scan/LevelPage.h"
#include "scan/ScanParaForm.h"
#include "script/ScriptThread.h"
#include "sim/SimController.h"
#include "support/KeyInput.h"
#include "support/TestSupport.h"
#include "widgets/NumericEdit.h"

#include <QCoreApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QKeyEvent>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace qvt;

namespace {

class BundledZMotion : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    // The program on the bundled settings of controller `type` in feedback
    // mode `feedbackMode`, the simulator on its fast clock, every request logged.
    bool Start(int type, int feedbackMode = FeedbackCmAFM)
    {
        program_ = std::make_unique<test::BundledProgram>();
        if (!program_->Copied)
            return false;
        {
            TQVTIniFile sim(program_->Dir.Path() + "ini/sim.ini");
            sim.WriteInteger("Controller", "Type", type);
            sim.WriteString("Clock", "Mode", "Fast");
            sim.WriteInteger("Log", "Requests", 1);
            sim.WriteInteger("Log", "Capacity", 200000);
            TQVTIniFile main(program_->Dir.Path() + "ini/qvt.ini");
            main.WriteInteger("Microscope", "Feedback", feedbackMode);
        }
        boxes_ = std::make_unique<ScriptedMessageResponder>();
        if (!program_->Start())
            return false;
        sim_ = InOutForm != nullptr ? dynamic_cast<sim::SimController*>(InOutForm->Driver()) : nullptr;
        return sim_ != nullptr && ScanParaForm != nullptr && CoarseForm != nullptr && DeviceWorkers != nullptr;
    }

    // The crashes the tip took, each a failure; the program closed.
    void Stop()
    {
        if (sim_ != nullptr) {
            for (const sim::SimCrash& crash : sim_->Crashes())
                ADD_FAILURE() << sim::SimController::CrashText(crash).toStdString();
            sim_->ClearCrashes();
            sim_ = nullptr;
        }
        if (MainQVTForm != nullptr)
            MainQVTForm->close();
        DestroyAllForms();
        MicroscopeState.ZState = ZCoarseRetracted;
        boxes_.reset();
        program_.reset();
    }

    static bool MotionEnded()
    {
        // The bound only proves that the motion ends.
        const bool ended = test::RunLoopUntil([] { return !DeviceWorkers->Approach().Busy(); }, 120000);
        QCoreApplication::processEvents();
        return ended;
    }

    bool Approach()
    {
        ScanParaForm->DownButton()->click();
        return MotionEnded() && MicroscopeState.ZState.load() == ZApproached;
    }

    bool ScanOneFrame()
    {
        MainQVTForm->RepeatButton()->setChecked(false);
        MainQVTForm->ScanButton()->click();
        return test::PumpUntil(
            [] { return DeviceWorkers->GoXYThread().Suspended() && !MainQVTForm->ScanButtonDown(); }, 120000);
    }

    // Runs `text` as a script chosen in the navigator and started with its
    // Run button; answers the memo once it has ended.
public:
    QStringList RunScript(const QByteArray& text)
    {
        QDir(program_->Dir.Path()).mkpath("data");
        program_->Dir.WriteFile("script.scr", text);
        SelForm->ScriptChosen(program_->Dir.Path() + "script.scr");
        SelForm->RunStopButton()->click();
        EXPECT_TRUE(test::PumpUntil([] { return !ScriptThread->Active(); }, 120000));
        QCoreApplication::processEvents();
        return SelForm->Memo1()->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    int32_t ZOutput() const { return InOutForm->ReadReg(ReadAddrZ); }

    std::unique_ptr<test::BundledProgram> program_;
    std::unique_ptr<ScriptedMessageResponder> boxes_;
    sim::SimController* sim_ = nullptr;
};

} // namespace

// A lift height of either sign lifts the tip away from the sample, in the
// scan's line wise lift pass and at once ("Now").
TEST_F(BundledZMotion, ALiftOfEitherSignMovesAwayFromTheSampleInEachLiftMode)
{
    for (int type : {25, 26, 29}) {
        for (const char* height : {"100", "-100"}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", fly height " << height);
            ASSERT_TRUE(Start(type));
            // What the start tells of the settings (the bundled lock-in scales
            // on a narrower drive word) is not the lift's to answer for.
            boxes_->Clear();
            ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "16"));
            ASSERT_TRUE(Approach());
            TLevelPage& level = *ScanParaForm->Level();
            level.Edit14->setFocus();
            level.Edit14->selectAll();
            test::TypeAndEnter(level.Edit14, height);
            ASSERT_EQ(level.Edit14->text().toDouble(), QString(height).toDouble());

            // Line wise: every line's lift pass runs above the line just measured.
            level.FlyModes[1]->click();
            sim_->ClearLog();
            ASSERT_TRUE(ScanOneFrame());
            int lifts = 0;
            for (const sim::SimRequest& r : sim_->RequestLog())
                lifts += r.Code == IOCTL_WRITE_REG && r.In[0] == RegZ;
            EXPECT_GE(lifts, 16 * 16) << "no lift pass ran";
            level.FlyModes[0]->click();

            // Now: the loop holds and Z stands the height away from where it was.
            const int32_t before = ZOutput();
            level.FlyModes[2]->click();
            EXPECT_LT(ZOutput(), before - 5000);
            level.FlyModes[0]->click();
            EXPECT_TRUE(boxes_->Texts().isEmpty()) << boxes_->Texts().join("|").toStdString();
            Stop();
        }
    }
}

// Bias pulses on a tunnelling tip: whatever their height (0 V gives no
// current, a reversed one a current of the other sign), the loop must not
// chase the surface with them; it holds Z for the pulse, and regulates again
// after it.
TEST_F(BundledZMotion, BiasPulsesOfAScriptHoldTheTunnellingLoop)
{
    for (int type : {25, 26, 29}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        ASSERT_TRUE(Start(type, FeedbackSTM));
        ASSERT_TRUE(Approach());
        const auto holds = [this] { return (sim_->Feedback().ControlWord & 0xF000) == FbWordHold; };
        ASSERT_FALSE(holds());
        QDir(program_->Dir.Path()).mkpath("data");
        program_->Dir.WriteFile("pulse.scr", "BEGIN\r\n  VPULSE(2, 0);\r\n  VPULSE(0.0099, -0.5);\r\n"
                                             "  VPULSE(0.001, 5);\r\n  WRITELN('pulsed');\r\nEND.\r\n");
        SelForm->ScriptChosen(program_->Dir.Path() + "pulse.scr");
        SelForm->RunStopButton()->click();
        bool held = false;
        EXPECT_TRUE(test::PumpUntil(
            [&] {
                held = held || holds();
                return !ScriptThread->Active();
            },
            120000));
        EXPECT_TRUE(held) << "the loop regulated through the 2 s pulse";
        EXPECT_FALSE(holds()) << "the loop still holds after the pulses";
        EXPECT_EQ(SelForm->Memo1()->toPlainText().trimmed(), "pulsed");
        EXPECT_EQ(MicroscopeState.ZState.load(), ZApproached);
        Stop();
    }
}

// Each way the operator moves the coarse motor in z, in each state of the
// tip, on each controller type: the window's buttons (click, Shift click,
// held), a held Space, the joystick's press, a script's MOVE. Each either
// moves the motor without harm or says why it did not.
TEST_F(BundledZMotion, EveryCoarseZMoveInEveryStateLeavesTheTipWholeOrIsTold)
{
    const auto space = [](QEvent::Type type) {
        QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, " ");
        QApplication::sendEvent(CoarseForm->BitBtn(1), &key);
    };
    const std::vector<std::pair<const char*, std::function<void(BundledZMotion&)>>> ways = {
        {"v", [](BundledZMotion&) { CoarseForm->BitBtn(1)->click(); }},
        {"^", [](BundledZMotion&) { CoarseForm->BitBtn(2)->click(); }},
        {"Shift v", [](BundledZMotion&) { QTest::mouseClick(CoarseForm->BitBtn(1), Qt::LeftButton, Qt::ShiftModifier); }},
        {"held v",
         [](BundledZMotion&) {
             QTest::mousePress(CoarseForm->BitBtn(1), Qt::LeftButton, Qt::ShiftModifier);
             QTest::qWait(100);
             QTest::mouseRelease(CoarseForm->BitBtn(1), Qt::LeftButton, Qt::ShiftModifier);
         }},
        {"held Space on v",
         [space](BundledZMotion&) {
             space(QEvent::KeyPress);
             QTest::qWait(100);
             space(QEvent::KeyRelease);
             test::RunLoopUntil([] { return !CoarseForm->Repeating(); }, 10000);
         }},
        {"joystick down",
         [](BundledZMotion&) {
             CoarseForm->PressStepButton(1, false);
             CoarseForm->SetRepeatFromDeflection(127);
             QTest::qWait(100);
             CoarseForm->ReleaseStepButton(false);
         }},
        {"MOVE('CZ', -3)", [](BundledZMotion& t) { t.RunScript("BEGIN\r\n  MOVE('CZ', -3);\r\nEND.\r\n"); }},
        {"MOVE('CZ', 2)", [](BundledZMotion& t) { t.RunScript("BEGIN\r\n  MOVE('CZ', 2);\r\nEND.\r\n"); }},
    };
    enum State { Retracted, Approached, Scanning };
    for (int type : {25, 26, 29}) {
        ASSERT_TRUE(Start(type));
        ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "16"));
        CoarseForm->show();
        for (State state : {Retracted, Approached, Scanning}) {
            if (state == Retracted) {
                ScanParaForm->UpButton()->click();
                ASSERT_TRUE(MotionEnded());
            } else if (state == Approached) {
                ASSERT_TRUE(Approach());
            } else {
                MainQVTForm->RepeatButton()->setChecked(true);
                MainQVTForm->ScanButton()->click();
                ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 2; }, 60000));
            }
            for (const auto& [name, way] : ways) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", state " << state << ", " << name);
                boxes_->Clear();
                const int32_t before = Stepper->zCoarsePos;
                way(*this);
                ASSERT_TRUE(MotionEnded());
                const QStringList memo = SelForm->Memo1()->toPlainText().split('\n', Qt::SkipEmptyParts);
                EXPECT_TRUE(Stepper->zCoarsePos != before || !boxes_->Texts().isEmpty() || !memo.isEmpty())
                    << "nothing moved, and nothing said why";
                if (state != Retracted)
                    EXPECT_NE(MicroscopeState.ZState.load(), ZPiezoRetracted) << "the loop was left open";
                for (const sim::SimCrash& crash : sim_->Crashes())
                    ADD_FAILURE() << sim::SimController::CrashText(crash).toStdString();
                sim_->ClearCrashes();
            }
        }
        MainQVTForm->RepeatButton()->setChecked(false);
        EXPECT_TRUE(test::PumpUntil(
            [] { return DeviceWorkers->GoXYThread().Suspended() && !MainQVTForm->ScanButtonDown(); }, 120000));
        Stop();
    }
}
