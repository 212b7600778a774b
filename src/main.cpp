#include "app/run.h"

int main(int argc, char** argv)
{
    zelvo::app::run(argc, argv);
}
