// noVNC (served by websockify) in headless Chromium against rfbs on the
// simulated board: the picture and the toolbar band show in the browser's
// canvas, and a click on the band's "<<" reaches the window toolkit, which
// folds the band away (the canvas loses its 32 rows).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "rfbs/inview.h"
#include "rfbs/text.h"
#include "testsupport/files.h"
#include "update_e2e_util.h"

namespace novnc_e2e_test {

namespace {
using testsupport::readFile;

// The canvas sizes checked below follow from these two: 768 picture rows plus the band's 32 give
// 1024x800, and folding the band away leaves 1024x768.
constexpr int PW = 1024, PH = 768;
// One colour at every position, so the script must count exactly one colour in the picture area;
// anything else drawn there raises the count.
uint32_t calm(int, int) { return 0x305070; }


TEST(NoVnc, PictureAndToolbarShowAndAClickReachesTheToolbar) {
  // A missing tool fails the test rather than skipping it, and does so before the board is
  // started.
  for (const char* tool : {"/usr/bin/websockify", "/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/nsenter",
                           "/usr/share/novnc/vnc_lite.html"})
    ASSERT_EQ(access(tool, F_OK), 0) << tool << " is not installed (tools/packages.txt)";
  updtest::Board board;
  board.start();
  MACHINE_CANNOT_IF(board.machineLacks);
  ASSERT_EQ(board.startError, "");
  ASSERT_TRUE(board.picture(PW, PH, calm));
  int fd = -1;
  // The connection is only a sign that rfbs accepts viewers. It is closed unused, and the browser
  // starts after it.
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30)) << "rfbs does not listen";
  close(fd);

  // Where "<<" lies in the band this unit builds.
  typeSetup();
  // The band is laid out a second time in this process, without a session, just to learn where the
  // button lies.
  tbSetup(nullptr);
  win_t* bar = tbWindow();
  ASSERT_NE(bar, nullptr);
  const winStep_t* fold = nullptr;
  for (int i = 0; i < bar->numSteps; i++)
    if (bar->steps[i].op == wsPlainButton && bar->steps[i].text && strcmp(bar->steps[i].text, "<<") == 0)
      fold = &bar->steps[i];
  ASSERT_NE(fold, nullptr);
  // The item's place is relative to the band, which begins at canvas row 768. With posY 4 and
  // sizeH 24, for example, the click lands on row 768 + 4 + 12 = 784.
  const int clickX = fold->posX + 4, clickY = PH + fold->posY + fold->sizeH / 2;
  ASSERT_LT(clickX, PW);
  winResetAll();  // only its place was wanted
  tbDiscard();

  const std::string out = board.root() + "/novnc.out";
  const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The script runs inside the server's network namespace, so ports 5900 and 6080 are the ones
  // there, not this machine's.
  const pid_t child = testsupport::spawn(
      {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(board.serverPid()) + "/ns/net", "/usr/bin/python3",
       std::string(UNIT_TEST_FIXTURES) + "/novnc_view.py", "5900", "6080", std::to_string(clickX),
       std::to_string(clickY), board.root()},
      log);
  close(log);
  int status = -1;
  // WNOHANG makes each poll return at once. When waitpid returns the child's pid it has also
  // reaped it and filled in status, so only a child still running after 180 s is terminated.
  const bool ended = testsupport::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 180);
  if (!ended) testsupport::terminate(child, 5);
  const std::string text = readFile(out);
  ASSERT_TRUE(ended) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("canvas 1024x800"), std::string::npos) << text;
  // Both counts stay 0 when their line is missing from the output, which fails both checks below.
  // The offsets 13 and 16 are the lengths of the labels with their trailing space.
  int band = 0, picture = 0;
  if (size_t at = text.find("band-colours "); at != std::string::npos) band = std::stoi(text.substr(at + 13));
  if (size_t at = text.find("picture-colours "); at != std::string::npos) picture = std::stoi(text.substr(at + 16));
  EXPECT_GT(band, 4) << "the band shows no toolbar\n" << text;
  EXPECT_EQ(picture, 1) << "the calm picture is not what the canvas shows\n" << text;
  EXPECT_NE(text.find("after-click 1024x768"), std::string::npos) << "the click on \"<<\" did not fold the band\n"
                                                                   << text;
  // Failed EXPECTs above still get here, so the screenshots are kept for a failed run too. Either
  // may be missing if the script stopped early.
  std::filesystem::create_directories(std::string(UNIT_TEST_OUTPUT) + "/rfbs");
  for (const char* shot : {"novnc.png", "novnc-after.png"})
    if (std::filesystem::exists(board.root() + "/" + shot))
      std::filesystem::copy_file(board.root() + "/" + shot, std::string(UNIT_TEST_OUTPUT) + "/rfbs/" + shot,
                                 std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

}  // namespace novnc_e2e_test
