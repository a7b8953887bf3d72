// "Convert" while the preview plays: the window's own player is stopped, with its video hook off,
// before the conversion starts, and the job takes the duration the player's probing component
// reports.
#include "MediaFiles.h"
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "src/player/FFPlay.h"

#include <QTest>

#include <memory>

namespace {

TEST(ConvertWhilePreviewing, StopsThePlayerAndTakesItsDuration) {
    TTestFolders folders;
    const std::string out_dir = folders.home + "/out";
    QDir().mkpath(QString::fromStdString(out_dir));
    folders.WriteSettings("[settings]\nOutPutDir=" + out_dir + "\noutputformatindex=4\n");
    // 3.6 s: the job's duration is the whole seconds of it.
    const std::string clip = folders.home + "/clip.mkv";
    ASSERT_TRUE(media::Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=10:d=3.6 -f lavfi -i "
                              "sine=sample_rate=44100:d=3.6 -c:v mpeg4 -c:a pcm_s16le " +
                              media::Quote(clip)));

    auto window = std::make_unique<TfrmMain>();
    // Owned by the window, as in the program.
    frmProgress = new TfrmProgress(window.get());
    std::vector<std::string> messages;
    window->MessageBox = [&](const std::string& text, const std::string&, TMsgButtons, TMsgIcon) {
        messages.push_back(text);
        return int(mrOk);
    };
    // What the player shows when the progress window would open; the run itself is not needed.
    TPlayState state_at_start = psPlay;
    bool hook_at_start = true;
    int runs = 0;
    window->ShowModal = [&](QDialog&) {
        ++runs;
        state_at_start = window->FFPlayer->PlayState();
        hook_at_start = window->FFPlayer->VideoHook;
        return 0;
    };
    window->show();  // reads the settings: the format list and the output folder
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->SetVideoFileName(clip);

    TFFPlayer& player = *window->FFPlayer;
    ASSERT_TRUE(player.LoadLibraries("", true)) << player.LastErrorMessage();
    ASSERT_TRUE(player.Open(clip)) << player.LastErrorMessage();
    ASSERT_TRUE(player.VideoHook);
    ASSERT_NE(player.PlayState(), psStop);

    window->btnStartClick();
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_EQ(runs, 1);
    EXPECT_EQ(state_at_start, psStop);
    EXPECT_FALSE(hook_at_start);
    ASSERT_NE(window->Job(), nullptr);
    EXPECT_EQ(window->Job()->DurationSeconds, 3);
    EXPECT_EQ(frmProgress->OutputFileName, out_dir + "/clip_(new).mkv");
    // The player stays stopped after the conversion.
    EXPECT_EQ(player.PlayState(), psStop);
    window.reset();
    frmProgress = nullptr;
}

}  // namespace
