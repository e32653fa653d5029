// Placeholder; replaced when the tunnel service lands.
