#ifndef FORMFIT_H
#define FORMFIT_H

#include <QStringList>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Whether widgets placed by a form's fixed geometry show their texts whole
// with their current font. The dialogs keep their form's places while these
// hold and are laid out to their content when they do not.

// The text as drawn: a mnemonic's "&" is not shown ("&&" shows one "&").
QString ShownText(const QString& text);

// The label is as wide as the widest of texts and as high as one line.
bool LabelFits(const QLabel* label, const QStringList& texts);
// The button holds its text with the style's margins.
bool ButtonFits(const QPushButton* button);
// The field shows the whole of text with its frame.
bool EditFits(const QLineEdit* edit, const QString& text);
// The title fits the box's width, and the box's widgets stand below it.
bool GroupTitleFits(const QGroupBox* group);

#endif
