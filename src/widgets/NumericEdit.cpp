/*
 * A line edit for one number whose background colour shows its state. Typing only recolours. Enter
 * and Escape, from the keyboard or from Apply, go through PressKey to OnKey or DefaultKey.
 * DefaultKey parses the text, lets OnValue veto the value and records the accepted text that
 * Escape restores.
 */
#include "widgets/NumericEdit.h"

#include "core/NumberText.h"

#include <QKeyEvent>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qvt {

QColor EditBackground(EditColor color)
{
    switch (color) {
    case EditColor::Silver:
        return QColor(192, 192, 192);
    case EditColor::Red:
        return QColor(255, 0, 0);
    case EditColor::White:
        break;
    }
    return QColor(255, 255, 255);
}

bool ParseEditValue(const QString& text, const TNumberRules& rules, double& value)
{
    // Suffixes, when Rules allow them, are case-sensitive: "2.5k" gives 2500, "3m" gives 0.003 and
    // "1M" gives 1e6. The result is then clamped to Min..Max, so out-of-range input is pulled in,
    // not refused.
    QString number = text.trimmed();
    double scale = 1.0;
    if (rules.Suffixes && !number.isEmpty()) {
        const QChar last = number.back();
        if (last == 'k')
            scale = 1e3;
        else if (last == 'M')
            scale = 1e6;
        else if (last == 'm')
            scale = 1e-3;
        if (scale != 1.0)
            number.chop(1);
    }
    double parsed = 0.0;
    if (!ParseNumber(number, parsed))
        return false;
    // The records keep single floats: a number beyond them would be shown,
    // run and stored as INF.
    if (!std::isfinite(static_cast<float>(parsed * scale)))
        return false;
    value = std::clamp(parsed * scale, rules.Min, rules.Max);
    return true;
}

TNumericEdit::TNumericEdit(const QString& objectName, QWidget* parent) : QLineEdit(parent)
{
    setObjectName(objectName);
    connect(this, &QLineEdit::textEdited, this, [this] {
        // Only a copy is marked edited, so just the colour changes; the stored state and the text
        // Escape restores stay as last accepted.
        TEditState typed = state_;
        typed.Edited();
        SetColor(typed.Color());
    });
    Paint();
}

void TNumericEdit::PressKey(EditKey key)
{
    if (OnKey)
        OnKey(key);
    else
        DefaultKey(key);
}

bool TNumericEdit::Apply(const QString& text)
{
    setText(text);
    PressKey(EditKey::Enter);
    // With OnKey set, the answer reflects whatever colour OnKey leaves.
    return Color() == EditColor::White;
}

void TNumericEdit::DefaultKey(EditKey key)
{
    if (key == EditKey::Escape) {
        if (OnRestore)
            OnRestore();
        else
            setText(state_.AppliedText());
        SetColor(EditColor::White);
        return;
    }
    double value = 0.0;
    bool accepted = false;
    try {
        // OnValue can veto a parsed value; an exception it throws counts as a refusal instead of
        // leaving the key handler.
        accepted = ParseEditValue(text(), Rules, value) && (!OnValue || OnValue(value));
    } catch (const std::exception&) {
        accepted = false;
    }
    if (accepted)
        MarkAccepted();
    else
        MarkRefused();
}

void TNumericEdit::SetColor(EditColor color)
{
    const EditColor before = state_.Color();
    state_.SetColor(color);
    Paint();
    if (before != color)
        emit colorChanged(color);
}

void TNumericEdit::MarkAccepted()
{
    const EditColor before = state_.Color();
    state_.Accepted(text());
    Paint();
    if (before != EditColor::White)
        emit colorChanged(EditColor::White);
}

void TNumericEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        PressKey(EditKey::Enter);
        // Accepting keeps Enter and Escape from going on to parent widgets, such as a window that
        // closes on Escape.
        event->accept();
        return;
    case Qt::Key_Escape:
        PressKey(EditKey::Escape);
        event->accept();
        return;
    default:
        QLineEdit::keyPressEvent(event);
    }
}

void TNumericEdit::Paint()
{
    QPalette p = palette();
    p.setColor(QPalette::Base, EditBackground(state_.Color()));
    setPalette(p);
}

} // namespace qvt
