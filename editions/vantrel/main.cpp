/*
 * Runs the Vantrel edition, showing the app delegate's diagnostic requests in the shared
 * diagnostic window.
 */
#include "app/AppDelegate.h"
#include "app/ApplicationMain.h"
#include "editions/vantrel/DiagnosticWindow.h"

int main(int argc, char** argv)
{
    AppDelegate::setDiagnosticWindowPresenter(
        [](const QString& title) { DiagnosticWindow::showDiagnosticWindowWithTitle(title); });
    return runApplication(Edition::Vantrel, argc, argv);
}
