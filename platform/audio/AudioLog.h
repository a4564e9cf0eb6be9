#pragma once

#include <QLoggingCategory>

// Log category of the audio layer ("skyvane.audio").
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
