// The shared test main: sets the stand-in up and makes the main thread the first thread of
// a process named "test", so that every test body runs as a task.
#include <gtest/gtest.h>

#include <host/task.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    host::platform_init();
    host::adopt_current_thread("test");
    int ret = RUN_ALL_TESTS();
    host::release_current_thread();
    return ret;
}
