export const message = 'Hello from Next';
