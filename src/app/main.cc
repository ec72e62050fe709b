#include "app/run.h"

int main() { varnel::run(); }
