/*
 * Puts two checkable palette choices, Standard and User, into a given menu, keeps their checks in
 * step with the stored palette setting, and runs a recolour callback after each accepted change.
 * TPaletteChoice is one shared object: its settingChanged signal makes every connected menu
 * re-read the setting, and FallBackToStandard writes the standard choice before emitting it. A
 * user choice passes a file dialog, a read of the file and a JASC parse before it is stored. If
 * any of these refuses the file, a message is shown and the checks are put back from the setting.
 */
#include "images/PaletteMenu.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "images/ColorPalette.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBoxes.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>

#include <utility>

namespace qvt {

namespace {
// A "&" in a path would turn into a shortcut mark in the menu.
QString UserCaption(const QString& fileName)
{
    // For example, "a&b.pal" becomes "a&&b.pal", which the menu shows as "a&b.pal".
    return "User--> " + QString(fileName).replace('&', "&&");
}
} // namespace

TPaletteChoice& TPaletteChoice::Instance()
{
    // The object is created on the first call and shared by every menu that connects to it.
    static TPaletteChoice choice;
    return choice;
}

void TPaletteChoice::FallBackToStandard()
{
    // Without a user settings file nothing is written, but the signal still fires, so the menus
    // re-read whatever the setting now says.
    if (UserIni != nullptr)
        WriteStandardPaletteSetting(*UserIni);
    emit settingChanged();
}

TPaletteMenu::TPaletteMenu(QMenu* menu, std::function<void()> recolorImageWindows, QObject* parent)
    : QObject(parent), menu_(menu), recolorImageWindows_(std::move(recolorImageWindows))
{
    standard_ = menu->addAction("Standard");
    standard_->setObjectName("StandardPalette");
    standard_->setCheckable(true);
    user_ = menu->addAction("User...");
    user_->setObjectName("User1");
    user_->setCheckable(true);
    connect(standard_, &QAction::triggered, this, [this] { StandardPaletteClick(); });
    connect(user_, &QAction::triggered, this, [this] { User1Click(); });
    connect(&TPaletteChoice::Instance(), &TPaletteChoice::settingChanged, this, [this] { SyncFromSetting(); });
    // The first checks come from the stored setting rather than from the actions' defaults.
    SyncFromSetting();
}

QWidget* TPaletteMenu::DialogParent() const
{
    return menu_ != nullptr ? menu_->parentWidget() : nullptr;
}

void TPaletteMenu::SyncFromSetting()
{
    const TPaletteSetting setting = ReadPaletteSetting(UserIni);
    // An empty file name leaves the "User..." caption as it is.
    if (!setting.FileName.isEmpty())
        user_->setText(UserCaption(setting.FileName));
    // Exactly one of the two actions ends up checked.
    user_->setChecked(setting.UseUser);
    standard_->setChecked(!setting.UseUser);
}

void TPaletteMenu::StandardPaletteClick()
{
    if (UserIni != nullptr)
        WriteStandardPaletteSetting(*UserIni);
    SyncFromSetting();
    // These are set after the sync so that Standard shows as chosen even when there is no UserIni
    // and the setting read back still names a user file.
    standard_->setChecked(true);
    user_->setChecked(false);
    if (recolorImageWindows_)
        recolorImageWindows_();
}

void TPaletteMenu::User1Click()
{
    const TPaletteSetting setting = ReadPaletteSetting(UserIni);
    // The dialog opens in the directory of the last user file, or at the dialog's default when
    // there is none.
    const QString startDir = setting.FileName.isEmpty() ? QString() : QFileInfo(setting.FileName).absolutePath();
    const QString chosen = AskFile(DialogParent(), {TFileDialogAsk::Kind::Open, QString(), startDir,
                                                    "JASC Palette (*.PAL *.pal)", QString(), "pal"})
                               .Path;
    if (chosen.isEmpty()) {
        SyncFromSetting(); // a triggered checkable action toggled itself
        return;
    }
    // A device or a huge file is refused here already, before any window tries it.
    QByteArray text;
    QString refusal;
    if (!ReadPaletteFile(chosen, text, refusal)) {
        ShowMessage(MsgKind::Information, refusal);
        SyncFromSetting();
        return;
    }
    // A file no window could use is told here, with its line and reason.
    TColorTable table;
    // The parsed table is thrown away: only whether the file parses matters here, and only its
    // name is stored.
    const TPaletteReadResult read = ParseJascPalette(text, table);
    if (!read.Ok) {
        ShowMessage(MsgKind::Information, read.Message);
        SyncFromSetting();
        return;
    }
    UseUserFile(chosen);
}

void TPaletteMenu::UseUserFile(const QString& fileName)
{
    // The checks are set directly rather than through SyncFromSetting, so this menu shows the
    // choice even when nothing can be written; no settingChanged is emitted here.
    user_->setText(UserCaption(fileName));
    user_->setChecked(true);
    standard_->setChecked(false);
    if (UserIni != nullptr)
        WriteUserPaletteSetting(*UserIni, fileName);
    if (recolorImageWindows_)
        recolorImageWindows_();
}

} // namespace qvt
