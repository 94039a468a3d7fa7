#pragma once
// Placeholder until the service's page rendering lands.
