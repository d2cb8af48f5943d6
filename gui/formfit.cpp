#include "formfit.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

// The width a label's text can take: the label's own, less what a widget
// beside it (made later, so drawn over it) covers on its right.
static int measureLabelRoom(const QLabel* label)
{
    QRect room = label->geometry();
    const QWidget* parent = label->parentWidget();
    if (parent) {
        for (const QWidget* other : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other == label || qobject_cast<const QLabel*>(other))
                continue;
            const QRect g = other->geometry();
            if (g.intersects(room) && g.x() > room.x())
                room.setRight(g.x() - 1);
        }
    }
    return room.width() - (label->width() - label->contentsRect().width());
}

QString ShownText(const QString& text)
{
    QString out;
    for (int i = 0; i < text.length(); ++i) {
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.length())
            ++i;
        out += text.at(i);
    }
    return out;
}

bool LabelFits(const QLabel* label, const QStringList& texts)
{
    const QFontMetrics metrics(label->font());
    if (metrics.height() > label->contentsRect().height())
        return false;
    const int room = measureLabelRoom(label);
    for (const QString& text : texts) {
        // Trailing spaces are not seen; cutting them off clips nothing.
        QString shown = ShownText(text);
        while (shown.endsWith(QLatin1Char(' ')))
            shown.chop(1);
        if (metrics.horizontalAdvance(shown) > room)
            return false;
    }
    return true;
}

bool ButtonFits(const QPushButton* button)
{
    // The style's own size for the text, less its minimum width (styles widen
    // short texts to a standard button width, which is no clipping).
    const QFontMetrics metrics(button->font());
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QSize text(metrics.horizontalAdvance(ShownText(button->text())), metrics.height());
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
    const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    return text.width() + margin + 2 * frame <= button->width() &&
           text.height() + 2 * frame + 2 <= button->height();
}

bool EditFits(const QLineEdit* edit, const QString& text)
{
    const QFontMetrics metrics(edit->font());
    const QMargins margins = edit->textMargins();
    // QLineEdit's own frame and text margins: 2 px of frame and 2 px of
    // horizontal padding on each side, 1 px of vertical padding.
    const int width = metrics.horizontalAdvance(text) + margins.left() + margins.right() + 8;
    const int height = metrics.height() + margins.top() + margins.bottom() + 4;
    return width <= edit->width() && height <= edit->height();
}

bool GroupTitleFits(const QGroupBox* group)
{
    const QFontMetrics metrics(group->font());
    if (metrics.horizontalAdvance(group->title()) + 2 * metrics.averageCharWidth() > group->width())
        return false;
    for (const QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->y() < metrics.height())
            return false;
    }
    return true;
}
