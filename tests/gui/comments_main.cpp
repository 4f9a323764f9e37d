// One executable for the comment tab tests: each file contributes one test object.

#include <QApplication>

int runCommentQueueTests(int argc, char** argv);
int runCommentFaultTests(int argc, char** argv);
int runCommentSubtitleTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runCommentQueueTests(argc, argv);
    failures += runCommentFaultTests(argc, argv);
    failures += runCommentSubtitleTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
