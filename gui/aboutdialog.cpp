#include "aboutdialog.h"

#include <QEvent>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "formfit.h"
#include "ui_aboutdialog.h"

namespace {
const char* const LOGO_TOP = ":/images/logoTarvoSmall.gif";
const char* const LOGO_BOTTOM = ":/images/logoODAsmall.gif";
const QPoint LOGO_TOP_POS(10, 10);
const QPoint LOGO_BOTTOM_POS(10, 40);
// The strip the logos take on the left (x up to 143, y up to 111), and the
// form's window size.
const QSize LOGO_STRIP(150, 112);
const QSize FORM_SIZE(378, 122);
} // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent), ui(new Ui_AboutDialog)
{
    ui->setupUi(this);
    // A style sheet's fonts reach the widgets when they are polished.
    ensurePolished();
    fitToFont();
}

void AboutDialog::fitToFont()
{
    QLabel* credits = ui->label;
    // The wrapped credits end above the date line.
    const bool formFits =
        credits->heightForWidth(credits->width()) <= qMin(credits->height(), ui->label_2->y() - credits->y()) &&
        LabelFits(ui->label_2, {ui->label_2->text()}) && ButtonFits(ui->btnOk);
    if (formFits && !layout()) {
        setFixedSize(FORM_SIZE);
        return;
    }
    if (!layout()) {
        // The logos' strip on the left, the credits over the date and the
        // button on the right, each as large as its text needs.
        QGridLayout* grid = new QGridLayout(this);
        grid->setContentsMargins(0, 20, 12, 12);
        grid->addItem(new QSpacerItem(LOGO_STRIP.width(), LOGO_STRIP.height(), QSizePolicy::Fixed,
                                      QSizePolicy::Fixed),
                      0, 0, 3, 1);
        grid->addWidget(credits, 0, 1, 1, 2);
        grid->addWidget(ui->label_2, 1, 1);
        grid->addWidget(ui->btnOk, 1, 2, Qt::AlignRight);
        grid->setColumnStretch(1, 1);
        grid->setRowStretch(2, 1);
        grid->setSizeConstraint(QLayout::SetFixedSize);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    // The credits wrap in a column as wide, relative to the font, as the
    // form's.
    const QFontMetrics metrics = credits->fontMetrics();
    credits->setMinimumWidth(qMax(231, metrics.averageCharWidth() * 40));
    layout()->activate();
}

AboutDialog::~AboutDialog()
{
    delete ui;
}

void AboutDialog::on_btnOk_clicked()
{
    close();
}

void AboutDialog::paintEvent(QPaintEvent*)
{
    // Loaded on every paint: the resources are in memory and the box is tiny.
    QImage top(LOGO_TOP);
    QImage bottom(LOGO_BOTTOM);
    QPainter painter(this);
    painter.drawImage(LOGO_TOP_POS, top);
    painter.drawImage(LOGO_BOTTOM_POS, bottom);
}

void AboutDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    else if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitToFont();
}
