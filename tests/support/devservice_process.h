#pragma once
// Placeholder; replaced by the devservice test fixture.
