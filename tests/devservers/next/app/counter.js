'use client';

import { useEffect, useState } from 'react';

// Disabled as the server renders it, enabled once hydrated: a click never
// lands on a button that nothing listens to yet.
export default function Counter() {
  const [count, setCount] = useState(0);
  const [hydrated, setHydrated] = useState(false);
  useEffect(() => setHydrated(true), []);
  return (
    <button id="counter" type="button" disabled={!hydrated} onClick={() => setCount(count + 1)}>
      count: {count}
    </button>
  );
}
