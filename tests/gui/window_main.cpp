// One executable for the window tests: each file contributes one test object.

#include <QApplication>
#include <QTest>

int runWindowLayoutTests(int argc, char** argv);
int runWindowBehaviourTests(int argc, char** argv);
int runWindowMessagesTests(int argc, char** argv);
int runWindowTipsTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runWindowLayoutTests(argc, argv);
    failures += runWindowBehaviourTests(argc, argv);
    failures += runWindowMessagesTests(argc, argv);
    failures += runWindowTipsTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
