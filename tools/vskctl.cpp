#include <cstdio>

int main()
{
    std::printf("vskctl: nothing to run yet\n");
    return 0;
}
