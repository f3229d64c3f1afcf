/*
 * Finds the controls an operator can click in a window by walking its widget tree, and checks that
 * a click at each control's centre reaches that control; for a check box or radio button the
 * centre is the middle of its box and caption. TControlWalk records each control's rectangle, and
 * each visible tab's, in window coordinates the first time a look sees it. Every later look
 * reports a finding when that rectangle differs, until Remeasure or RemeasureAll forgets the
 * record. CoveredControls runs the reach check across several top-level windows through the window
 * system, and Unexcused drops findings by substring.
 */
#include "support/ControlWalk.h"

#include "widgets/OnScreen.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace qvt::test {

bool IsClickable(const QWidget* w)
{
    // qobject_cast also matches subclasses, so check boxes, radio buttons and tool buttons count
    // through QAbstractButton; labels and containers do not count, and Collect descends into them
    // instead.
    return qobject_cast<const QAbstractButton*>(w) != nullptr || qobject_cast<const QLineEdit*>(w) != nullptr ||
           qobject_cast<const QComboBox*>(w) != nullptr || qobject_cast<const QAbstractSpinBox*>(w) != nullptr ||
           qobject_cast<const QAbstractSlider*>(w) != nullptr || qobject_cast<const QAbstractItemView*>(w) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(w) != nullptr || qobject_cast<const QTextEdit*>(w) != nullptr;
}

namespace {
// A control scrolled out of its view is not shown: the operator scrolls to it.
bool ScrolledAway(const QWidget* control)
{
    // Climbs from the control toward its window, and the first ancestor that is a scroll area's
    // viewport decides: the control is scrolled away when its centre, mapped into that viewport,
    // falls outside the viewport's rectangle.
    for (const QWidget* w = control; w->parentWidget() != nullptr && !w->isWindow(); w = w->parentWidget()) {
        auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
        if (area != nullptr && area->viewport() == w)
            return !w->rect().contains(control->mapTo(w, control->rect().center()));
    }
    // No scroll area lies between the control and its window, so it counts as shown.
    return false;
}

void Collect(QWidget* parent, QWidget* top, QList<QWidget*>& found)
{
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        // Separate windows such as dialogs are skipped, and isVisibleTo(top) also skips hidden
        // pages such as the inactive pages of a tab widget.
        if (w == nullptr || w->isWindow() || !w->isVisibleTo(top))
            continue;
        // A tab bar's scroll arrows and the menu bar's own buttons are Qt's.
        if (qobject_cast<QTabBar*>(w) != nullptr || qobject_cast<QMenuBar*>(w) != nullptr)
            continue;
        // A clickable control is never descended into, which keeps its parts (a combo's edit, a
        // view's viewport) out of the list.
        if (!IsClickable(w)) {
            Collect(w, top, found);
            continue;
        }
        // Disabled, zero-sized or scrolled-out controls are left out of the list.
        if (w->isEnabled() && w->width() > 0 && w->height() > 0 && !ScrolledAway(w))
            found << w;
    }
}

// A check box or radio button takes clicks on its box and caption only; its
// widget may run on beyond them, where a click does nothing.
QPoint HotSpot(const QWidget* control)
{
    const bool radio = qobject_cast<const QRadioButton*>(control) != nullptr;
    if (!radio && qobject_cast<const QCheckBox*>(control) == nullptr)
        return control->rect().center();
    const QStyle* style = control->style();
    const int box =
        style->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth, nullptr, control);
    // Mnemonic markers are removed before measuring because they are not drawn.
    const QString text = static_cast<const QAbstractButton*>(control)->text().remove('&');
    const int caption = text.isEmpty() ? 0
                                       : style->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing
                                                                  : QStyle::PM_CheckBoxLabelSpacing,
                                                            nullptr, control) +
                                             control->fontMetrics().horizontalAdvance(text);
    // Example: with a box of 13, a label spacing of 4 and a caption 30 px wide, box + caption is
    // 47; on a widget 200 wide the hot spot's x is 23.
    return QPoint(std::min(control->width(), box + caption) / 2, control->height() / 2);
}

QPoint CentreInWindow(const QWidget* control)
{
    return control->mapTo(control->window(), HotSpot(control));
}

QRect InWindow(const QWidget* control)
{
    return QRect(control->mapTo(control->window(), QPoint(0, 0)), control->size());
}

QString RectText(const QRect& r)
{
    // Example: "12,40 80x24".
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString FileNamePart(QString s)
{
    // Example: "Scan [page 2]" becomes "Scan_page_2_", since each run of other characters turns
    // into one underscore.
    return s.replace(QRegularExpression("[^A-Za-z0-9_.=+-]+"), "_");
}
} // namespace

QList<QWidget*> ClickableControls(QWidget* top)
{
    QList<QWidget*> found;
    Collect(top, top, found);
    return found;
}

QWidget* WidgetAtCentre(QWidget* control)
{
    QWidget* top = control->window();
    const QPoint p = CentreInWindow(control);
    // A centre outside the window means no widget is reached, and callers treat that as a finding.
    if (!top->rect().contains(p))
        return nullptr;
    // childAt returns the deepest child, so callers accept any descendant of the control as
    // reaching it.
    return top->childAt(p);
}

void ClickAtCentre(QWidget* control, Qt::KeyboardModifiers modifiers)
{
    QWidget* at = WidgetAtCentre(control);
    if (at == nullptr) {
        ADD_FAILURE() << "nothing to click at the centre of " << Describe(control).toStdString();
        return;
    }
    // The point is mapped into the receiving widget, so a widget that covers the control gets the
    // click, as it would from a real mouse.
    const QPoint p = at->mapFrom(control->window(), CentreInWindow(control));
    QTest::mouseClick(at, Qt::LeftButton, modifiers, p);
}

QString Describe(const QWidget* w)
{
    QString text;
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        text = b->text();
    else if (auto* c = qobject_cast<const QComboBox*>(w))
        text = c->currentText();
    else if (auto* e = qobject_cast<const QLineEdit*>(w))
        text = e->text();
    QString name = w->objectName();
    // An unnamed control is named after its parent, for example "in scanPanel".
    if (name.isEmpty() && w->parentWidget() != nullptr && !w->parentWidget()->objectName().isEmpty())
        name = "in " + w->parentWidget()->objectName();
    return QString("%1 %2 \"%3\" at %4").arg(w->metaObject()->className(), name, text.left(24), RectText(InWindow(w)));
}

void Settle()
{
    // Three rounds are needed because handling one round's events can post new ones, such as
    // layout requests and resizes.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

TControlWalk::TControlWalk(QWidget* top, QString window) : top_(top), window_(std::move(window)) {}

void TControlWalk::Look(const QString& state)
{
    if (top_ == nullptr) {
        // top_ is a QPointer, so it turns null once the window has been deleted.
        Findings << window_ + " [" + state + "]: the window is gone";
        return;
    }
    Settle();
    // A screenshot is saved only when the environment variable names a folder; that folder is
    // created if it is missing.
    if (const QString dir = qEnvironmentVariable("QVT_WALK_SHOTS"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        top_->grab().save(dir + "/" + FileNamePart(window_) + "-" + FileNamePart(state) + ".png");
    }
    const QString where = window_ + " [" + state + "]: ";
    for (QWidget* c : ClickableControls(top_)) {
        QWidget* at = WidgetAtCentre(c);
        // The control counts as covered when the widget reached is neither the control itself nor
        // one of its descendants.
        if (at != c && !c->isAncestorOf(at))
            Findings << where + Describe(c) + " is covered by " +
                            (at != nullptr ? Describe(at) : QString("nothing: its centre is outside the window"));
        // The position is recorded whether or not the control is covered.
        Place(c, QString(), Describe(c), InWindow(c), state);
    }
    // A tab that moves when another comes or goes takes the click meant for it.
    for (QTabBar* bar : top_->findChildren<QTabBar*>()) {
        if (!bar->isVisibleTo(top_))
            continue;
        // Each tab is keyed by its text, so two tabs with the same text share one record.
        for (int i = 0; i < bar->count(); ++i)
            if (bar->isTabVisible(i))
                Place(bar, bar->tabText(i), "tab \"" + bar->tabText(i) + "\"",
                      bar->tabRect(i).translated(bar->mapTo(top_, QPoint(0, 0))), state);
    }
    lastState_ = state;
}

void TControlWalk::Place(QWidget* control, const QString& part, const QString& what, const QRect& now,
                         const QString& state)
{
    auto seen =
        std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.control == control && s.part == part; });
    // A record is never updated after its first sighting, so a moved control is reported at every
    // look until it is remeasured.
    if (seen == seen_.end())
        seen_.push_back({control, part, now, state});
    else if (seen->at != now)
        Findings << window_ + " [" + state + "]: " + what + " moved to " + RectText(now) + "; it was at " +
                        RectText(seen->at) + " in [" + seen->state + "]";
}

void TControlWalk::Remeasure(const QList<QWidget*>& controls)
{
    // Records whose control has been deleted (a null QPointer) are dropped as well.
    std::erase_if(seen_, [&controls](const Seen& s) { return s.control == nullptr || controls.contains(s.control); });
}

void TControlWalk::RemeasureAll()
{
    seen_.clear();
}

QStringList CoveredControls(const QList<QWidget*>& windows, const QString& state)
{
    Settle();
    QStringList findings;
    const auto name = [](const QWidget* w) {
        return w->windowTitle().isEmpty() ? w->objectName() : w->windowTitle();
    };
    for (QWidget* w : windows) {
        if (w == nullptr || !w->isVisible())
            continue;
        // A window without a screen gets an empty rectangle, so every one of its controls is
        // reported as off the screen.
        const QRect screen = w->screen() != nullptr ? w->screen()->availableGeometry() : QRect();
        for (QWidget* c : ClickableControls(w)) {
            // Global coordinates are used, so the hot spot can be compared with screen and frame
            // rectangles.
            const QPoint centre = c->mapToGlobal(HotSpot(c));
            const QString where = "[" + state + "] " + name(w) + ": " + Describe(c);
            if (!screen.contains(centre)) {
                findings << where + " lies off the screen";
                continue;
            }
            for (QWidget* other : windows) {
                if (other == nullptr || other == w || !other->isVisible())
                    continue;
                // Every other visible window whose frame holds the centre adds a finding of its
                // own.
                const QRect frame = DesktopFrame(other);
                if (frame.contains(centre))
                    findings << where + " lies under " + name(other) + " at " + RectText(frame);
            }
            // widgetAt asks the window system, so the real stacking order of the windows decides
            // what is reached.
            QWidget* reached = QApplication::widgetAt(centre);
            if (reached != c && !c->isAncestorOf(reached))
                findings << where + " is not reached by a click at its centre: " +
                                (reached != nullptr ? name(reached->window()) + " " + Describe(reached) : "nothing");
        }
    }
    return findings;
}

QStringList Unexcused(const QStringList& findings, const QStringList& excluded)
{
    QStringList left;
    for (const QString& f : findings)
        if (std::none_of(excluded.begin(), excluded.end(), [&f](const QString& e) { return f.contains(e); }))
            left << f;
    return left;
}

} // namespace qvt::test
