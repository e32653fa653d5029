// Placeholder; replaced when the fixtures land.
