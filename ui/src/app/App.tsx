// The root: which screens exist follows from the session and the active gym.
import { lazy, Route, Router } from 'preact-iso';
import { useEffect, useRef } from 'preact/hooks';
import { FullScreenLoading, useToast } from '../kit';
import { uiState } from '../state/ui';
import { authState, gymState } from '../state/session';
import { ProfileLoadFailedScreen } from './ProfileLoadFailedScreen';
import { Redirect } from './Redirect';
import { lastSeenReporter, onForeground, usePresenceReport } from './presence';

const Layout = lazy(() => import('./Layout').then((m) => m.Layout));
const Login = lazy(() => import('../screens/Login').then((m) => m.Login));
const Settings = lazy(() => import('../screens/Settings').then((m) => m.Settings));
const screens = () => import('../screens/routes');
const Register = lazy(() => import('../screens/Register').then((m) => m.Register));
const AcceptInvite = lazy(() => import('../screens/AcceptInvite').then((m) => m.AcceptInvite));
const CreateGym = lazy(() => import('../screens/CreateGym').then((m) => m.CreateGym));
const Dashboard = lazy(() => screens().then((m) => m.Dashboard));
const Clients = lazy(() => screens().then((m) => m.Clients));
const ClientDetail = lazy(() => screens().then((m) => m.ClientDetail));
const Staff = lazy(() => screens().then((m) => m.Staff));
const Classes = lazy(() => screens().then((m) => m.Classes));
const Finances = lazy(() => screens().then((m) => m.Finances));
const Routines = lazy(() => screens().then((m) => m.Routines));
const RoutineBuilder = lazy(() => screens().then((m) => m.RoutineBuilder));
const RoutineDetail = lazy(() => screens().then((m) => m.RoutineDetail));
const Services = lazy(() => screens().then((m) => m.Services));
const Agenda = lazy(() => screens().then((m) => m.Agenda));
const Patients = lazy(() => screens().then((m) => m.Patients));
const Availability = lazy(() => screens().then((m) => m.Availability));

const toLogin = () => <Redirect to="/login" />;
const toRegister = () => <Redirect to="/register" />;
const toCreateGym = () => <Redirect to="/create-gym" />;
const toHome = () => <Redirect to="/" />;

export function GymRoutes() {
  return (
    <Layout>
      <Router>
        <Route path="/" component={Dashboard} />
        <Route path="/clients" component={Clients} />
        <Route path="/clients/:profileId" component={ClientDetail} />
        <Route path="/staff" component={Staff} />
        <Route path="/classes" component={Classes} />
        <Route path="/finances" component={Finances} />
        <Route path="/routines" component={Routines} />
        <Route path="/routines/new" component={RoutineBuilder} />
        <Route path="/routines/:id/edit" component={RoutineBuilder} />
        <Route path="/routines/:id" component={RoutineDetail} />
        <Route path="/settings" component={Settings} />
        <Route path="/services" component={Services} />
        <Route path="/agenda" component={Agenda} />
        <Route path="/patients" component={Patients} />
        <Route path="/availability" component={Availability} />
        <Route default component={toHome} />
      </Router>
    </Layout>
  );
}

/** A session's toasts end with it: nothing of it stays on the sign-in screen. */
function useToastsClearedAtSignOut(signedIn: boolean) {
  const toast = useToast();
  const wasSignedIn = useRef(signedIn);
  useEffect(() => {
    if (wasSignedIn.current && !signedIn) toast.clear();
    wasSignedIn.current = signedIn;
  }, [signedIn]);
}

export function App() {
  const auth = authState.value;
  const gym = gymState.value;
  void uiState.value?.darkMode; // a theme change renders the tree again
  const signedInId = auth?.isAuthenticated && auth.profile ? auth.profile.id : null;
  usePresenceReport({ userId: signedInId, report: lastSeenReporter, subscribeForeground: onForeground });
  useToastsClearedAtSignOut(Boolean(auth?.isAuthenticated && auth.user));

  if (!auth || auth.isLoading) return <FullScreenLoading />;
  if (!auth.isAuthenticated || !auth.user)
    return (
      <Router>
        <Route path="/login" component={Login} />
        <Route path="/register" component={Register} />
        <Route default component={toLogin} />
      </Router>
    );
  if (!auth.profile) return <ProfileLoadFailedScreen />;
  if (!auth.profile.role)
    return (
      <Router>
        <Route path="/register" component={Register} />
        <Route default component={toRegister} />
      </Router>
    );
  if (!gym || !gym.loaded) return <FullScreenLoading />;
  if (!gym.gym && gym.pendingInvite) return <AcceptInvite />;
  if (gym.gym) return <GymRoutes />;
  return (
    <Router>
      <Route path="/create-gym" component={CreateGym} />
      <Route default component={toCreateGym} />
    </Router>
  );
}
