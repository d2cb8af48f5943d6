/*
 * Shows the ALSA parameters of a call's two devices as plain text, playback above capture, in
 * colours that suit the theme. The constructor builds the form and then settles the palette, an
 * order it must keep because applyTheme works on the colours the form has set. SetAlsaInfo writes
 * a heading for each device and lets setInfo add the values below it. Both only append, so a
 * second call would add to the earlier text.
 */
#include "alsainfo.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QTextCursor>

#include "ui_alsainfo.h"

AlsaInfo::AlsaInfo(QWidget* parent) : QDialog(parent), ui(new Ui_AlsaInfo)
{
    ui->setupUi(this);
    applyTheme();
}

void AlsaInfo::applyTheme()
{
    // The form's light grey-blue Base suits a light theme, with a dark Text
    // set beside it; a dark theme keeps its own colours, whose Text is light.
    const QPalette theme = QApplication::palette(this);
    // The application's palette is tested, not the dialog's own, so the form's colours cannot sway
    // the result. Lightness runs from 0 to 255: a window of (48, 48, 48) gives 48 and counts as
    // dark, (240, 240, 240) gives 240 and counts as light.
    const bool dark = theme.color(QPalette::Active, QPalette::Window).lightness() < 128;
    if (dark) {
        // A default palette sets no role itself, so the dialog inherits its colours again.
        setPalette(QPalette());
        return;
    }
    QPalette p = palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setBrush(g, QPalette::Text, QBrush(QColor(0, 0, 0)));
    p.setBrush(QPalette::Disabled, QPalette::Text, QBrush(QColor(120, 120, 120)));
    setPalette(p);
}

AlsaInfo::~AlsaInfo()
{
    // The header only declares Ui_AlsaInfo; deleting it needs the full type included here.
    delete ui;
}

void AlsaInfo::SetAlsaInfo(SAlsaInfo playback, SAlsaInfo capture)
{
    ui->textEdit->append(QStringLiteral("***********PLAYBACK**********"));
    setInfo(playback);
    ui->textEdit->append(QStringLiteral("***********CAPTURE**********"));
    setInfo(capture);

    // Appending can leave the view at the end; this returns it to the first line.
    QTextCursor cursor = ui->textEdit->textCursor();
    cursor.movePosition(QTextCursor::Start);
    ui->textEdit->setTextCursor(cursor);
}

void AlsaInfo::setInfo(SAlsaInfo info)
{
    QTextEdit* te = ui->textEdit;
    te->append(QStringLiteral("Open device: ") + QString::fromLatin1(info.deviceName.c_str()));
    te->append(QStringLiteral("Sample format: ") + QString::fromLatin1(info.sampleFormat.c_str()));
    te->append(QStringLiteral("Channels: ") + QString::number(info.channels));
    te->append(QStringLiteral("Rate: ") + QString::number(info.rate));
    te->append(QStringLiteral("Frame bytes: ") + QString::number(info.frameBytes));
    te->append(QStringLiteral("Period frames: ") + QString::number(info.periodFrames));
    te->append(QStringLiteral("Period bytes: ") + QString::number(info.periodBytes));
    te->append(QStringLiteral("Period time [us]: ") + QString::number(info.periodTimeUs));
    te->append(QStringLiteral("Buffer frames: ") + QString::number(info.bufferFrames));
    te->append(QStringLiteral("Buffer bytes: ") + QString::number(info.bufferBytes));
    te->append(QStringLiteral("Buffer time [us]: ") + QString::number(info.bufferTimeUs));
    te->append(QStringLiteral("Threshold frames: ") + QString::number(info.thresholdFrames));
}

void AlsaInfo::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
