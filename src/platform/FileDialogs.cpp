/*
 * Asks the operator for a file to open, a file name to save under, or a folder, and returns the
 * path chosen, or an empty choice. AskFile decides on the window thread whether a dialog may be
 * shown at all. It is refused inside a TNoModalBoxes scope, while boxes are stopped, or when there
 * is no screen. A refused dialog is logged and taken as cancelled. While the dialog is open, a
 * TWaitingBox records its title. TFileDialogsAnswered scopes let dialogs open even without a
 * screen.
 */
#include "platform/FileDialogs.h"

#include "platform/MessageBoxes.h"
#include "platform/WindowThread.h"

#include <QApplication>
#include <QFileDialog>

#include <atomic>

namespace qvt {

namespace {
// Count of live TFileDialogsAnswered objects; above zero, a missing screen no longer prevents the
// dialog.
std::atomic<int> answeredByTests{0};

// Window thread only.
TFileDialogChoice ShowDialog(QWidget* parent, const TFileDialogAsk& ask)
{
    QFileDialog dialog(parent, ask.Title, ask.Start, ask.Filters);
    switch (ask.What) {
    case TFileDialogAsk::Kind::Open:
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case TFileDialogAsk::Kind::Save:
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        break;
    case TFileDialogAsk::Kind::Directory:
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    if (!ask.Filter.isEmpty())
        dialog.selectNameFilter(ask.Filter);
    if (!ask.DefaultSuffix.isEmpty())
        dialog.setDefaultSuffix(ask.DefaultSuffix);
    // While the operator chooses, a remote command could change what is
    // being saved (a new frame over the one asked for): held off, as by a box.
    const TWaitingBox waiting("File dialog \"" + FileDialogTitle(ask) + "\" is open");
    // Even an accepted choice is dropped when boxes were stopped while the dialog was open.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || BoxesStopped())
        return {};
    // The name filter in use is returned alongside the first selected path.
    return {dialog.selectedFiles().first(), dialog.selectedNameFilter()};
}

// Why nobody could answer the dialog; empty when it can be shown. Window thread only.
QString WhyUnanswerable(bool refusedByCaller)
{
    if (refusedByCaller)
        return QStringLiteral("a request from another program");
    if (BoxesStopped())
        return QStringLiteral("the program is ending");
    if (answeredByTests.load() == 0 && NoScreen())
        return QStringLiteral("no screen");
    return {};
}
} // namespace

QString FileDialogTitle(const TFileDialogAsk& ask)
{
    if (!ask.Title.isEmpty())
        return ask.Title;
    switch (ask.What) {
    case TFileDialogAsk::Kind::Open:
        return QStringLiteral("Open");
    case TFileDialogAsk::Kind::Save:
        return QStringLiteral("Save As");
    case TFileDialogAsk::Kind::Directory:
        return QStringLiteral("Find Directory");
    }
    return {};
}

// Read on the calling thread, because the TNoModalBoxes scope behind ModalBoxesRefused is
// thread-local and is lost once the work moves to the window thread.
TFileDialogChoice AskFile(QWidget* parent, const TFileDialogAsk& ask)
{
    // A request from another program is refused by the thread it runs on.
    const bool refused = ModalBoxesRefused();
    // Without a widget application no dialog can exist, so the answer is empty at once.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return {};
    TFileDialogChoice choice;
    // choice is read only after SendToWindowThread returns.
    SendToWindowThread([&] {
        const QString why = WhyUnanswerable(refused);
        if (why.isEmpty()) {
            choice = ShowDialog(parent, ask);
            return;
        }
        LogMessage(MsgKind::Warning,
                   "File dialog \"" + FileDialogTitle(ask) + "\" not shown (" + why + "): taken as cancelled");
    });
    return choice;
}

QString GetOpenFileName(QWidget* parent, const QString& title, const QString& start, const QString& filters)
{
    return AskFile(parent, {TFileDialogAsk::Kind::Open, title, start, filters, {}, {}}).Path;
}

QString GetSaveFileName(QWidget* parent, const QString& title, const QString& start, const QString& filters)
{
    return AskFile(parent, {TFileDialogAsk::Kind::Save, title, start, filters, {}, {}}).Path;
}

QString GetExistingDirectory(QWidget* parent, const QString& title, const QString& start)
{
    return AskFile(parent, {TFileDialogAsk::Kind::Directory, title, start, {}, {}, {}}).Path;
}

TFileDialogsAnswered::TFileDialogsAnswered()
{
    ++answeredByTests;
}

TFileDialogsAnswered::~TFileDialogsAnswered()
{
    --answeredByTests;
}

} // namespace qvt
