#pragma once
// Windows open where their settings place them; settings written on a larger
// desktop (or the bundled ones on a small screen) would put a window partly
// or wholly off the screen, where the operator cannot reach it.

#include <QList>
#include <QObject>
#include <QRect>

class QWidget;

namespace qvt {

// The frame moved onto `available` as far as it fits; a frame larger than
// the screen keeps its left and top edges on it (title bar reachable).
QRect RectOnScreen(const QRect& frame, const QRect& available);

// A place for `frame` on `available` that covers none of `taken`, nearest to
// where the frame stands (moved onto the screen). When every place covers
// one, `preferred` ones are left out first; failing that, the place covering
// the least of them.
QRect FreePlace(const QRect& frame, const QRect& available, const QList<QRect>& taken,
                const QList<QRect>& preferred = {});

// The program's main window: tool windows keep clear of it where they can,
// and it is never moved off them.
void SetMainWindowForPlacing(QWidget* main);

// The frame a window takes on the desktop: before a window manager has
// decorated it (or where none does), a title bar and borders are counted
// around it, so that windows placed beside each other stay clear.
QRect DesktopFrame(const QWidget* w);

// Moves a shown window (onto its screen and) off the other windows it would
// cover; called after a window grew by a change of its view, so that it grows
// where it covers nothing. The move is the screen's, not a stored place.
void PlaceClearOfOthers(QWidget* w);

// The options window `options` that `owner` opens goes when the operator
// closes or hides `owner` (not when it is only minimised).
void CloseAlongWith(QWidget* owner, QWidget* options);

// Esc that no control of `window` takes (a numeric edit takes it to restore
// its value) closes the window, as its own close control does.
void CloseOnEscape(QWidget* window);

// Installed on the application: every top-level window that is shown is
// moved onto the work area of the screen it opens on (or the primary one);
// one that had to be moved goes where it covers none of the tool windows
// already open (windows used together stay usable on a small screen). One
// that fits where it was put stays there.
// The move is the screen's, not the operator's: the window's stored place is
// not overwritten with it (TQVTIniFile::NoteScreenMadePlace).
class TKeepOnScreen : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace qvt
