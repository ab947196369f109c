#include "KMessageGenerator.h"

KMessageGenerator::~KMessageGenerator() = default;
