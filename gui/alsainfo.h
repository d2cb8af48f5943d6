#ifndef ALSAINFO_H
#define ALSAINFO_H

#include <QDialog>

#include "ccommunicator.h"

class QEvent;
class Ui_AlsaInfo;

// Read-only text view of the parameters ALSA granted to the playback and the
// capture device of a call.
class AlsaInfo : public QDialog {
    Q_OBJECT
public:
    explicit AlsaInfo(QWidget* parent = nullptr);
    ~AlsaInfo() override;

    void SetAlsaInfo(SAlsaInfo playback, SAlsaInfo capture);
    void setInfo(SAlsaInfo info);

protected:
    void changeEvent(QEvent* event) override;

private:
    // The form's colours in a light theme, the theme's own in a dark one.
    void applyTheme();

    Ui_AlsaInfo* ui;
};

#endif
