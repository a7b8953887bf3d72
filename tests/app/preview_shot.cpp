// preview-shot INPUT OUTPUT PICTURE.png: converts INPUT to OUTPUT with the encoder's preview
// window on, saves a picture of the whole screen once the window has shown pictures for about
// half a second, then stops. scripts/screenshot-preview.sh runs it under a virtual X server.
#include "app/MainThreadHooks.h"
#include "app/PreviewerForm.h"
#include "src/core/FFLoad.h"
#include "src/encoder/FFEncode.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: preview-shot INPUT OUTPUT PICTURE.png\n");
        return 2;
    }
    InstallMainThreadHooks();
    InstallPreviewWindow();
    if (!FFLoader().Load(LibSetAll)) {
        std::fprintf(stderr, "preview-shot: %s\n", FFLoader().LastErrorMessage().c_str());
        return 1;
    }
    int result = 1;
    {
        TFFEncoder encoder;
        encoder.SetPreview(true);
        const int task = encoder.AddTask(argv[1]);
        if (task < 0 || encoder.SetOutput(task, argv[2]) < 0) {
            std::fprintf(stderr, "preview-shot: %s\n", encoder.LastErrorMessage().c_str());
            return 1;
        }
        encoder.OnTerminate = [](TObject*, const TTerminateInfo& t) {
            if (t.TaskIndex < 0) QCoreApplication::quit();
        };
        QElapsedTimer shown;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            bool window = false;
            for (QWidget* w : QApplication::topLevelWidgets())
                window |= qobject_cast<TPreviewerForm*>(w) && w->isVisible();
            if (!window) return;
            if (!shown.isValid()) shown.start();
            if (shown.elapsed() < 500 || result == 0) return;
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            result = screen.save(QString::fromLocal8Bit(argv[3])) ? 0 : 1;
            encoder.Stop(false);
        });
        poll.start(50);
        encoder.Start(1);
        app.exec();
        encoder.ClearTasks();
    }
    RemoveMainThreadHooks();
    return result;
}
