// The small windows of the main window: the password, the save and
// power-saver settings and the power-down countdown.

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "mainwindow/AdminForm.h"
#include "mainwindow/MiscForm.h"
#include "mainwindow/PowerDownForm.h"
#include "support/TestSupport.h"
#include "widgets/NumericEdit.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <gtest/gtest.h>

#include <memory>

using namespace qvt;
using namespace qvt::test;

namespace {

// A main and a user settings file in a fresh folder, put back afterwards.
class SettingsFiles : public ::testing::Test {
protected:
    // Saves the global MainIni, UserIni and AppDir first, then points them at two new ini files in
    // the test's own folder, so every form that reads settings through these globals sees only
    // this test's files.
    void SetUp() override
    {
        savedMain_ = MainIni;
        savedUser_ = UserIni;
        savedAppDir_ = AppDir;
        AppDir = dir_.Path();
        main_ = std::make_unique<TQVTIniFile>(dir_.Path() + "qvt.ini");
        user_ = std::make_unique<TQVTIniFile>(dir_.Path() + "user.ini");
        MainIni = main_.get();
        UserIni = user_.get();
    }
    void TearDown() override
    {
        // Puts the globals back in TearDown, which runs before the fixture's members are
        // destroyed, so the globals never point at ini objects that have been freed.
        MainIni = savedMain_;
        UserIni = savedUser_;
        AppDir = savedAppDir_;
    }

    // Declared before main_ and user_, so the ini objects are destroyed before the folder that
    // holds them (members are destroyed in reverse order).
    TempDir dir_;
    std::unique_ptr<TQVTIniFile> main_;
    std::unique_ptr<TQVTIniFile> user_;

private:
    // These hold the values SetUp replaced; TearDown writes them back.
    TQVTIniFile* savedMain_ = nullptr;
    TQVTIniFile* savedUser_ = nullptr;
    QString savedAppDir_;
};

using AdminPassword = SettingsFiles;
using MiscSettings = SettingsFiles;

} // namespace

// The arguments are the typed text, the stored administrator password and the stored setup
// password. A match with the setup password reversed gives 2, and with the administrator password
// reversed gives 1. The right length without a reversed match gives 0, and no matching length
// gives -1.
TEST(AdminLevel, PasswordsAreStoredBackwardsAndTheLengthDecidesWhetherAnythingHappens)
{
    EXPECT_EQ(AdminLevelForPassword("demirol", "", "lorimed"), 2);
    EXPECT_EQ(AdminLevelForPassword("nimda", "admin", "lorimed"), 1);
    EXPECT_EQ(AdminLevelForPassword("admin", "admin", "lorimed"), 0); // right length, not reversed
    EXPECT_EQ(AdminLevelForPassword("xyz", "admin", "lorimed"), -1);  // no stored length matches
    // The empty string reversed is still empty, so it matches an empty administrator password.
    EXPECT_EQ(AdminLevelForPassword("", "", "lorimed"), 1);           // an empty administrator password
    // The same length for both: the administrator's is tried first.
    EXPECT_EQ(AdminLevelForPassword("cba", "abc", "cba"), 1);
    EXPECT_EQ(AdminLevelForPassword("abc", "abc", "cba"), 2);
}

TEST_F(AdminPassword, AWrongPasswordKeepsTheWindowOpenAndARightOneGrantsTheLevel)
{
    int granted = -1;
    // QPointer clears itself when the form is deleted, so the test can watch the form free itself
    // on close without holding a dangling pointer.
    QPointer<TAdminForm> form = new TAdminForm;
    form->GrantLevel = [&](int level) { granted = level; };
    form->show();
    form->Edit1()->setText("abcdefg");
    form->Edit1KeyPress();
    EXPECT_EQ(granted, -1);
    // This is an ASSERT rather than an EXPECT, because the lines below dereference the form.
    ASSERT_FALSE(form.isNull());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->Edit1()->styleSheet().contains("red"));

    form->Edit1()->setText("demirol"); // the default setup password, read backwards
    form->Edit1KeyPress();
    EXPECT_EQ(granted, 2);
    // Spins the event loop so the deferred delete can run.
    ASSERT_TRUE(PumpUntil([&] { return form.isNull(); })); // freed when closed
}

TEST_F(MiscSettings, TheSaveDirectoryIsWrittenOnlyWhenItExists)
{
    main_->WriteString("Save", "Path", dir_.Path() + "missing");
    TMiscForm form;
    form.FormCreate();
    // The stored path "missing" does not exist, so creation marks the edit red and leaves the
    // stored value as it was.
    EXPECT_EQ(form.Edit("Edit1")->Color(), EditColor::Red);
    EXPECT_FALSE(form.CheckSavePath());
    EXPECT_EQ(main_->ReadString("Save", "Path", ""), dir_.Path() + "missing");

    QDir(dir_.Path()).mkdir("scans");
    form.Edit("Edit1")->setText(dir_.Path() + "scans");
    form.Edit("Edit1")->PressKey(EditKey::Enter);
    EXPECT_EQ(form.Edit("Edit1")->Color(), EditColor::White);
    EXPECT_TRUE(QDir(main_->ReadString("Save", "Path", "")).exists());

    // Replaces the folder dialog with one that returns a folder that does not exist, so the button
    // click shows the red state without waiting on the operator.
    form.ChooseDirectory = [this](const QString&) { return dir_.Path() + "nowhere"; };
    QMetaObject::invokeMethod(form.findChild<QWidget*>("Button1"), "click");
    EXPECT_EQ(form.Edit("Edit1")->Color(), EditColor::Red);
}

TEST_F(MiscSettings, StepCountsAndIdleTimeAreReadAsTheOperatorTypesThem)
{
    // The padded value " 12 " is stored on purpose, to check that creation trims it.
    main_->WriteString("Stepper", "AppSteps", " 12 ");
    TMiscForm form;
    form.FormCreate();
    // Written back normalised at creation.
    EXPECT_EQ(form.Edit("Edit2")->text(), "12");
    EXPECT_EQ(main_->ReadString("Stepper", "AppSteps", ""), "12");
    // The test never wrote RetSteps and passes 0 as the fallback, so reading 1 shows that creation
    // stored a default.
    EXPECT_EQ(main_->ReadInteger("Stepper", "RetSteps", 0), 1);

    form.Edit("Edit3")->setText("2.5");
    form.Edit("Edit3")->PressKey(EditKey::Enter);
    EXPECT_EQ(form.Edit("Edit3")->Color(), EditColor::Red);
    EXPECT_EQ(main_->ReadInteger("Stepper", "RetSteps", 0), 1);
    // No more steps than the coarse motor can travel, and none backwards:
    // an exit's retract of two thousand million steps would never end.
    main_->WriteInteger("Stepper", "AppMaxSteps", 500);
    for (const char* edit : {"Edit2", "Edit3"})
        for (const char* typed : {"2147483647", "501", "-5"}) {
            SCOPED_TRACE(std::string(edit) + " " + typed);
            form.Edit(edit)->setText(typed);
            form.Edit(edit)->PressKey(EditKey::Enter);
            EXPECT_EQ(form.Edit(edit)->Color(), EditColor::Red);
        }
    EXPECT_EQ(main_->ReadInteger("Stepper", "RetSteps", 0), 1);
    EXPECT_EQ(main_->ReadInteger("Stepper", "AppSteps", 0), 12);
    form.Edit("Edit3")->setText("500");
    form.Edit("Edit3")->PressKey(EditKey::Enter);
    EXPECT_EQ(form.Edit("Edit3")->Color(), EditColor::White);
    EXPECT_EQ(main_->ReadInteger("Stepper", "RetSteps", 0), 500);

    // A decimal comma is accepted and read as 2.5.
    form.Edit("Edit4")->setText("2,5");
    form.Edit("Edit4")->PressKey(EditKey::Enter);
    EXPECT_EQ(form.Edit("Edit4")->Color(), EditColor::White);
    EXPECT_DOUBLE_EQ(main_->ReadFloat("QVTSaver", "IdleTime", 0.0), 2.5);
    form.Edit("Edit4")->setText("soon");
    form.Edit("Edit4")->PressKey(EditKey::Enter);
    EXPECT_EQ(form.Edit("Edit4")->Color(), EditColor::Red);
    EXPECT_DOUBLE_EQ(main_->ReadFloat("QVTSaver", "IdleTime", 0.0), 2.5);
}

TEST_F(MiscSettings, PowerSaverChoicesAreDisabledButKeptWithoutTheCoarseRetract)
{
    // Both power-saver options start switched on while Coarseretract is unset.
    main_->WriteBool("QVTSaver", "PiezoOff", true);
    main_->WriteBool("QVTSaver", "LASEROff", true);
    bool saveButton = false;
    TMiscForm form;
    // Set before FormCreate, so the callback is already in place when the form is created.
    form.SetSaveButton = [&](bool down) { saveButton = down; };
    form.FormCreate();
    EXPECT_FALSE(form.Box("CheckBox3")->isEnabled());
    EXPECT_FALSE(form.Box("CheckBox1")->isEnabled());
    EXPECT_TRUE(form.Box("CheckBox3")->isChecked());
    EXPECT_TRUE(main_->ReadBool("QVTSaver", "LASEROff", false));

    // Turning on the coarse retract stores it and enables CheckBox1 again.
    form.Box("CheckBox2")->click();
    EXPECT_TRUE(main_->ReadBool("QVTSaver", "Coarseretract", false));
    EXPECT_TRUE(form.Box("CheckBox1")->isEnabled());
    form.Box("CheckBox1")->click();
    EXPECT_FALSE(main_->ReadBool("QVTSaver", "LASEROff", true));

    form.Box("AutoSave")->click();
    EXPECT_TRUE(main_->ReadBool("Save", "AutoSaveScan", false));
    EXPECT_TRUE(saveButton);
}

TEST(MiscLinearization, TheLabelNamesWhatIsActive)
{
    EXPECT_EQ(LinearizationStateText(false, false), "");
    EXPECT_EQ(LinearizationStateText(true, false), "SoftLin active ");
    EXPECT_EQ(LinearizationStateText(false, true), " HardLin active");
    // The two fragments are joined as they are, which gives two spaces between them.
    EXPECT_EQ(LinearizationStateText(true, true), "SoftLin active  HardLin active");
}

TEST(PowerDownWindow, ResetRestartsTheIdleClockAndPowersUpOnlyWhenDown)
{
    // MicroscopeState is global, so its ZState is saved here and restored at the end for later
    // tests.
    const int32_t savedZ = MicroscopeState.ZState.load();
    int resets = 0;
    int powerUps = 0;
    TPowerDownForm form;
    form.ResetIdleClock = [&] { ++resets; };
    form.PowerUp = [&] { ++powerUps; };
    form.SetLabels("Microscope will power down in", "3 minutes");
    form.ShowView();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Label2()->text(), "3 minutes");

    // From a coarse retract the button only resets the idle clock and hides the window. Only
    // ZPoweredDown also calls PowerUp.
    MicroscopeState.ZState = ZCoarseRetracted;
    form.Button1Click();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(powerUps, 0);
    EXPECT_FALSE(form.isVisible());

    MicroscopeState.ZState = ZPoweredDown;
    form.Button1Click();
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(powerUps, 1);
    MicroscopeState.ZState = savedZ;
}
