#include "aboutdialog.h"

#include <QEvent>
#include <QImage>
#include <QPainter>

#include "ui_aboutdialog.h"

namespace {
const char* const LOGO_TOP = ":/images/logoTarvoSmall.gif";
const char* const LOGO_BOTTOM = ":/images/logoODAsmall.gif";
const QPoint LOGO_TOP_POS(10, 10);
const QPoint LOGO_BOTTOM_POS(10, 40);
} // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent), ui(new Ui_AboutDialog)
{
    ui->setupUi(this);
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
}
