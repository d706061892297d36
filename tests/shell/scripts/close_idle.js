run(async () => {
  await T.invoke('test_close');
  await sleep(5000);
  await report({ still_open: true });
});
