// One executable for the task list tests: each file contributes one test object.

#include <QApplication>

int runTaskFlowTests(int argc, char** argv);
int runTaskControlTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runTaskFlowTests(argc, argv);
    failures += runTaskControlTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
